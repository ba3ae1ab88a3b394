#include "SqliteKeyStore.h"

#include <sqlite3.h>

#include <sys/stat.h>

namespace keyserver {

// A prepared statement with bound text and integer values, reset on exit.
class SqliteKeyStore::Statement {
public:
    Statement(SqliteKeyStore& store, const char* sql) : m_store(store) {
        if (sqlite3_prepare_v2(store.m_db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) store.Fail("prepare");
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_blob(m_stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    // True while there is a row.
    bool Step() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if (rc == SQLITE_CONSTRAINT) throw Constraint();
        m_store.Fail("step");
    }
    std::string Text(int column) {
        const void* p = sqlite3_column_blob(m_stmt, column);
        return std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(m_stmt, column)));
    }
    int64_t Int(int column) { return sqlite3_column_int64(m_stmt, column); }

    struct Constraint {};

private:
    SqliteKeyStore& m_store;
    sqlite3_stmt* m_stmt = nullptr;
};

SqliteKeyStore::SqliteKeyStore(const std::string& path, bool create) {
    const mode_t old = ::umask(077);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    ::umask(old);
    if (rc != SQLITE_OK) {
        const std::string text = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StoreError("cannot open database " + path + ": " + text);
    }
    sqlite3_busy_timeout(m_db, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=ON");
    if (create) {
        Exec("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value BLOB NOT NULL)");
        Exec("CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, login_index BLOB NOT NULL UNIQUE, "
             "record BLOB NOT NULL)");
        Exec("CREATE TABLE IF NOT EXISTS keys (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
             "name_index BLOB NOT NULL, sealed BLOB NOT NULL, PRIMARY KEY (user_id, name_index))");
    }
    // Fails on a file that is not one of ours.
    Statement(*this, "SELECT count(*) FROM users, keys, settings LIMIT 0");
}

SqliteKeyStore::~SqliteKeyStore() {
    sqlite3_close(m_db);
}

void SqliteKeyStore::Fail(const char* what) {
    throw StoreError(std::string("database ") + what + ": " + sqlite3_errmsg(m_db));
}

void SqliteKeyStore::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw StoreError(std::string("database: ") + text);
    }
}

std::optional<std::string> SqliteKeyStore::Setting(const std::string& name) {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT value FROM settings WHERE name = ?");
    if (!s.Bind(1, name).Step()) return std::nullopt;
    return s.Text(0);
}

void SqliteKeyStore::SetSetting(const std::string& name, const std::string& value) {
    std::lock_guard guard(m_lock);
    Statement(*this, "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)").Bind(1, name).Bind(2, value).Step();
}

std::optional<StoredUser> SqliteKeyStore::FindUser(const std::string& loginIndex) {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT id, record FROM users WHERE login_index = ?");
    if (!s.Bind(1, loginIndex).Step()) return std::nullopt;
    return StoredUser{s.Int(0), s.Text(1)};
}

std::vector<StoredUser> SqliteKeyStore::Users() {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT id, record FROM users ORDER BY id");
    std::vector<StoredUser> users;
    while (s.Step())
        users.push_back({s.Int(0), s.Text(1)});
    return users;
}

bool SqliteKeyStore::AddUser(const std::string& loginIndex, const std::string& record) {
    std::lock_guard guard(m_lock);
    try {
        Statement(*this, "INSERT INTO users (login_index, record) VALUES (?, ?)")
            .Bind(1, loginIndex)
            .Bind(2, record)
            .Step();
    } catch (const Statement::Constraint&) {
        return false;
    }
    return true;
}

void SqliteKeyStore::RemoveUser(int64_t userId) {
    std::lock_guard guard(m_lock);
    Statement(*this, "DELETE FROM users WHERE id = ?").Bind(1, userId).Step();
}

void SqliteKeyStore::PutKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) {
    std::lock_guard guard(m_lock);
    Statement(*this, "INSERT OR REPLACE INTO keys (user_id, name_index, sealed) VALUES (?, ?, ?)")
        .Bind(1, userId)
        .Bind(2, nameIndex)
        .Bind(3, sealed)
        .Step();
}

std::optional<std::string> SqliteKeyStore::Key(int64_t userId, const std::string& nameIndex) {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT sealed FROM keys WHERE user_id = ? AND name_index = ?");
    if (!s.Bind(1, userId).Bind(2, nameIndex).Step()) return std::nullopt;
    return s.Text(0);
}

std::vector<std::string> SqliteKeyStore::Keys(int64_t userId) {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT sealed FROM keys WHERE user_id = ?");
    std::vector<std::string> keys;
    s.Bind(1, userId);
    while (s.Step())
        keys.push_back(s.Text(0));
    return keys;
}

size_t SqliteKeyStore::KeyCount(int64_t userId) {
    std::lock_guard guard(m_lock);
    Statement s(*this, "SELECT count(*) FROM keys WHERE user_id = ?");
    return s.Bind(1, userId).Step() ? size_t(s.Int(0)) : 0;
}

StoreRows SqliteKeyStore::Export() {
    std::lock_guard guard(m_lock);
    StoreRows rows;
    Exec("BEGIN");
    try {
        Statement settings(*this, "SELECT name, value FROM settings ORDER BY name");
        while (settings.Step())
            rows.settings.emplace_back(settings.Text(0), settings.Text(1));
        Statement users(*this, "SELECT id, login_index, record FROM users ORDER BY id");
        while (users.Step())
            rows.users.push_back({users.Int(0), users.Text(1), users.Text(2)});
        Statement keys(*this, "SELECT user_id, name_index, sealed FROM keys ORDER BY user_id");
        while (keys.Step())
            rows.keys.push_back({keys.Int(0), keys.Text(1), keys.Text(2)});
    } catch (...) {
        Exec("ROLLBACK");
        throw;
    }
    Exec("COMMIT");
    return rows;
}

} // namespace keyserver
