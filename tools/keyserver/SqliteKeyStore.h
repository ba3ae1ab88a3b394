#pragma once

#include "KeyStore.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace keyserver {

// The store in one SQLite database file, in WAL mode. Writes go through one
// connection under a mutex; reads take a connection of their own from a
// small pool, so a list or a login never waits for a writer, not even for
// one that waits on a lock held by another process. The form of the sealed
// rows is the file's user_version.
class SqliteKeyStore : public KeyStore {
public:
    enum class Open {
        Create,   // a new file and its tables
        Existing, // the file must exist and hold rows of the current form
        Migrate,  // the file must exist; its rows may be of an older form
    };
    // Files are created readable by the owner only.
    SqliteKeyStore(const std::string& path, Open mode);
    ~SqliteKeyStore() override;

    std::optional<std::string> Setting(const std::string& name) override;
    void SetSetting(const std::string& name, const std::string& value) override;
    std::optional<StoredUser> FindUser(const std::string& loginIndex) override;
    std::vector<StoredUser> Users() override;
    bool AddUser(const std::string& loginIndex, const std::string& record) override;
    void RemoveUser(int64_t userId) override;
    void PutKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) override;
    std::optional<std::string> Key(int64_t userId, const std::string& nameIndex) override;
    std::vector<StoredKey> Keys(int64_t userId) override;
    size_t KeyCount(int64_t userId) override;
    int RowFormat() override;
    bool Reseal(int format, const ResealUser& user, const ResealKey& key) override;
    // Every row, for a copy into another store.
    StoreRows Export();

private:
    class Statement;
    class Reader;
    sqlite3* OpenConnection(int flags);
    sqlite3* AcquireReader();
    void ReleaseReader(sqlite3* db);
    StoreRows ExportFrom(sqlite3* db);

    std::string m_path;
    sqlite3* m_db = nullptr; // the writer
    std::mutex m_lock;       // the writer's
    std::mutex m_readersLock;
    std::vector<sqlite3*> m_readers; // idle
};

} // namespace keyserver
