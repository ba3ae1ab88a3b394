#pragma once

#include "KeyStore.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace keyserver {

// The store in a PostgreSQL database, shared by any number of key servers:
// the same tables as the SQLite store plus schema_version. Every operation
// is one statement (an upsert where a row may exist), so concurrent servers
// never see or leave half a change.
//
// Each store keeps a small pool of connections. An operation whose
// connection is lost (the database restarted, the network broke) is tried
// once more on a fresh connection after a short pause; a second failure,
// or a database that does not answer within the time limit, raises
// StoreError, never waits for ever.
class PgKeyStore : public KeyStore {
public:
    // Version 2: the same tables, rows sealed in form 2.
    static constexpr int kSchemaVersion = 2;
    static constexpr int kFormOneVersion = 1;

    struct Limits {
        int poolSize = 4;
        std::chrono::seconds connect{3};
        std::chrono::seconds statement{5};
        std::chrono::milliseconds retryPause{250};
    };

    enum class Schema {
        Require, // the schema must be at the current version
        Migrate, // create or bring the schema up to the current version; rows of form 1 stay for Reseal
    };

    // `database` is a postgresql:// URL or a libpq connection string.
    PgKeyStore(const std::string& database, Schema schema, Limits limits);
    PgKeyStore(const std::string& database, Schema schema) : PgKeyStore(database, schema, Limits()) {}
    ~PgKeyStore() override;

    // The schema version the database holds, 0 for none.
    int SchemaVersion();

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
    // Fills an empty database with the rows of another store, user numbers
    // kept, all or nothing; a database that holds a key server is refused.
    void Import(const StoreRows& rows);

    class Result;
    struct Param;

private:
    class Lease;
    struct Lost;

    PGconn* Connect();
    Lease Acquire();
    void Release(PGconn* c, bool broken);
    Result Exec(PGconn* c, const char* sql, const std::vector<Param>& params);
    // One statement, tried again on a fresh connection when the first is lost.
    Result Run(const char* sql, const std::vector<Param>& params);
    void Migrate();

    std::string m_database;
    Limits m_limits;
    std::mutex m_lock;
    std::condition_variable m_free;
    std::vector<PGconn*> m_idle;
    int m_open = 0;
};

} // namespace keyserver
