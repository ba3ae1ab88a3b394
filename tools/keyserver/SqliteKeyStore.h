#pragma once

#include "KeyStore.h"

#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace keyserver {

// The store in one SQLite database file, in WAL mode so that readers never
// wait for a writer. One connection shared by the connection threads under
// a mutex: the work per request is a single indexed row, far below the
// cost of the network round trip.
class SqliteKeyStore : public KeyStore {
public:
    // Creates the file and its tables when `create` is set; otherwise the
    // file must exist. Files are created readable by the owner only.
    SqliteKeyStore(const std::string& path, bool create);
    ~SqliteKeyStore() override;

    std::optional<std::string> Setting(const std::string& name) override;
    void SetSetting(const std::string& name, const std::string& value) override;
    std::optional<StoredUser> FindUser(const std::string& loginIndex) override;
    std::vector<StoredUser> Users() override;
    bool AddUser(const std::string& loginIndex, const std::string& record) override;
    void RemoveUser(int64_t userId) override;
    void PutKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) override;
    std::optional<std::string> Key(int64_t userId, const std::string& nameIndex) override;
    std::vector<std::string> Keys(int64_t userId) override;
    size_t KeyCount(int64_t userId) override;
    // Every row, for a copy into another store.
    StoreRows Export();

private:
    class Statement;
    void Exec(const char* sql);
    [[noreturn]] void Fail(const char* what);

    sqlite3* m_db = nullptr;
    std::mutex m_lock;
};

} // namespace keyserver
