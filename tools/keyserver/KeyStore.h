#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace keyserver {

// What the key server keeps, as the storage sees it: opaque sealed blobs
// (everything in them is encrypted under the master key by KeyVault) found
// by opaque index strings. A store never sees a secret in plain form, so a
// second store (another database) only has to keep these rows.
//
// Every method may be called from several connection threads at once; a
// store failure raises StoreError.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StoredUser {
    int64_t id = 0;
    std::string record; // the sealed user record
    std::string loginIndex;
};

struct StoredKey {
    std::string nameIndex;
    std::string sealed;
};

// Every row of a store as it is kept: copying a store from one database to
// another moves these and needs no master key.
struct StoreRows {
    struct User {
        int64_t id;
        std::string loginIndex;
        std::string record;
    };
    struct Key {
        int64_t userId;
        std::string nameIndex;
        std::string sealed;
    };
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<User> users;
    std::vector<Key> keys;
};

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Settings of the server itself (the holders of the master key).
    virtual std::optional<std::string> Setting(const std::string& name) = 0;
    virtual void SetSetting(const std::string& name, const std::string& value) = 0;

    virtual std::optional<StoredUser> FindUser(const std::string& loginIndex) = 0;
    virtual std::vector<StoredUser> Users() = 0;
    // False when a user with that index already exists.
    virtual bool AddUser(const std::string& loginIndex, const std::string& record) = 0;
    // Removes the user and every key escrowed by the user.
    virtual void RemoveUser(int64_t userId) = 0;

    // Keys of one user: sealed blobs found by a per-name index. PutKey
    // replaces the key stored under the same index.
    virtual void PutKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) = 0;
    virtual std::optional<std::string> Key(int64_t userId, const std::string& nameIndex) = 0;
    virtual std::vector<StoredKey> Keys(int64_t userId) = 0;
    virtual size_t KeyCount(int64_t userId) = 0;

    // The form of the sealed rows the store holds (KeyVault's kRowFormat).
    virtual int RowFormat() = 0;
    // Rewrites every user and key row through the two functions and marks
    // the store as holding rows of `format`, all in one transaction that no
    // other migration runs beside; does nothing (and returns false) when
    // the store is at that form already.
    using ResealUser = std::function<std::string(const StoreRows::User&)>;
    using ResealKey = std::function<std::string(const StoreRows::Key&)>;
    virtual bool Reseal(int format, const ResealUser& user, const ResealKey& key) = 0;
};

} // namespace keyserver
