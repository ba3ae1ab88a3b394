#include "SqliteKeyStore.h"

#include "KeyVault.h"

#include <sqlite3.h>

#include <sys/stat.h>

namespace keyserver {

namespace {

// A writer waits this long for a lock another process holds.
constexpr int kBusyMs = 5000;
// Idle reading connections kept open.
constexpr size_t kIdleReaders = 8;

// Builds the message from the connection's latest SQLite error, so it must run before anything
// else uses that connection.
[[noreturn]] void Fail(sqlite3* db, const char* what) {
    throw StoreError(std::string("database ") + what + ": " + sqlite3_errmsg(db));
}

// Runs SQL that has no bound values. sqlite3_exec allocates the error text, which is copied and
// freed before the throw. A failure that gives no text reads "?".
void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw StoreError(std::string("database: ") + text);
    }
}

} // namespace

// A prepared statement with bound text and integer values, finalised on exit.
class SqliteKeyStore::Statement {
public:
    // Length -1 lets SQLite read the SQL up to its terminating zero. On failure the constructor
    // throws, so the destructor never runs for that object.
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) Fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // Binds as a blob with SQLITE_TRANSIENT, so SQLite copies the bytes at once. The caller's
    // string may go before Step, and values are stored and compared as bytes, whatever they hold.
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
        // SQLITE_CONSTRAINT becomes Constraint, which lets AddUser answer a duplicate login index
        // with false. Every other code but ROW and DONE becomes StoreError through Fail.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if (rc == SQLITE_CONSTRAINT) throw Constraint();
        Fail(m_db, "step");
    }
    std::string Text(int column) {
        // Copies the column by its byte count, so values holding zero bytes come back whole.
        const void* p = sqlite3_column_blob(m_stmt, column);
        return std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(m_stmt, column)));
    }
    int64_t Int(int column) { return sqlite3_column_int64(m_stmt, column); }

    // Carries nothing: callers only need to know that a UNIQUE, NOT NULL or foreign key rule
    // refused the row.
    struct Constraint {};

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// A reading connection from the pool for one operation.
class SqliteKeyStore::Reader {
public:
    // Takes a pooled connection when constructed and returns it when destroyed, so each read hands
    // its connection back even when a Statement throws. Copying is deleted so that one connection
    // is never released twice.
    explicit Reader(SqliteKeyStore& store) : m_store(store), m_db(store.AcquireReader()) {}
    ~Reader() { m_store.ReleaseReader(m_db); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Lets a Reader be passed straight to Statement's constructor.
    operator sqlite3*() const { return m_db; }

private:
    SqliteKeyStore& m_store;
    sqlite3* m_db;
};

sqlite3* SqliteKeyStore::OpenConnection(int flags) {
    // With umask 077 during the open, a database file that SQLite creates here is readable by its
    // owner only; the old mask comes back right after.
    const mode_t old = ::umask(077);
    sqlite3* db = nullptr;
    // NOMUTEX suits the way connections are used: the writer is used only under m_lock, and each
    // reader belongs to one Reader at a time.
    const int rc = sqlite3_open_v2(m_path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    ::umask(old);
    if (rc != SQLITE_OK) {
        // A failed sqlite3_open_v2 may still return a handle that carries the message and must be
        // closed; a null handle means there was no memory for one.
        const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw StoreError("cannot open database " + m_path + ": " + text);
    }
    // A connection meeting a lock held elsewhere retries for up to kBusyMs before SQLITE_BUSY ends
    // the statement.
    sqlite3_busy_timeout(db, kBusyMs);
    return db;
}

SqliteKeyStore::SqliteKeyStore(const std::string& path, Open mode) : m_path(path) {
    // Only Create adds SQLITE_OPEN_CREATE; Existing and Migrate fail when the file is absent.
    m_db = OpenConnection(SQLITE_OPEN_READWRITE | (mode == Open::Create ? SQLITE_OPEN_CREATE : 0));
    try {
        // WAL lets readers on their own connections go on while the writer commits. foreign_keys
        // has to be switched on for each connection; here it makes ON DELETE CASCADE remove a
        // user's keys in RemoveUser.
        Exec(m_db, "PRAGMA journal_mode=WAL");
        Exec(m_db, "PRAGMA synchronous=NORMAL");
        Exec(m_db, "PRAGMA foreign_keys=ON");
        if (mode == Open::Create) {
            // BEGIN IMMEDIATE takes the write lock first, so the three tables and the user_version
            // appear together or not at all.
            Exec(m_db, "BEGIN IMMEDIATE");
            Exec(m_db, "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value BLOB NOT NULL)");
            Exec(m_db, "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, login_index BLOB NOT NULL UNIQUE, "
                       "record BLOB NOT NULL)");
            // The composite primary key allows one sealed row per user and name index, which
            // PutKey's INSERT OR REPLACE relies on.
            Exec(m_db, "CREATE TABLE IF NOT EXISTS keys (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE "
                       "CASCADE, name_index BLOB NOT NULL, sealed BLOB NOT NULL, PRIMARY KEY (user_id, name_index))");
            Exec(m_db, ("PRAGMA user_version=" + std::to_string(vault::kRowFormat)).c_str());
            Exec(m_db, "COMMIT");
        }
        // Fails on a file that is not one of ours.
        Statement(m_db, "SELECT count(*) FROM users, keys, settings LIMIT 0");
        // For example, if vault::kRowFormat were 2, a file whose user_version is 0 reads as form
        // 1: Existing throws, while Migrate opens it for Reseal.
        const int format = RowFormat();
        if (mode != Open::Migrate && format < vault::kRowFormat)
            throw StoreError("the store " + path + " holds rows of an older form (run drovanix-keyserver migrate)");
        if (format > vault::kRowFormat)
            throw StoreError("the store " + path + " was made by a newer key server than this one");
    } catch (...) {
        // A throwing constructor never runs the destructor, so the writer opened above is closed
        // here.
        sqlite3_close(m_db);
        throw;
    }
}

SqliteKeyStore::~SqliteKeyStore() {
    for (sqlite3* db : m_readers) sqlite3_close(db);
    sqlite3_close(m_db);
}

// Reuses the connection returned most recently. The lock is dropped before a new connection is
// opened, so a slow open does not hold up other threads; nothing limits how many connections are
// in use at once.
sqlite3* SqliteKeyStore::AcquireReader() {
    {
        std::lock_guard guard(m_readersLock);
        if (!m_readers.empty()) {
            sqlite3* db = m_readers.back();
            m_readers.pop_back();
            return db;
        }
    }
    return OpenConnection(SQLITE_OPEN_READONLY);
}

void SqliteKeyStore::ReleaseReader(sqlite3* db) {
    std::lock_guard guard(m_readersLock);
    // At most kIdleReaders connections stay idle; any more are closed, so after a burst of reads
    // no more than 8 stay open.
    if (m_readers.size() < kIdleReaders)
        m_readers.push_back(db);
    else
        sqlite3_close(db);
}

int SqliteKeyStore::RowFormat() {
    // Reads the value on the writer, under m_lock, so it sees what Reseal last committed.
    std::lock_guard guard(m_lock);
    Statement s(m_db, "PRAGMA user_version");
    // Stores made before the form was recorded hold form 1.
    return s.Step() ? std::max(1, int(s.Int(0))) : 1;
}

std::optional<std::string> SqliteKeyStore::Setting(const std::string& name) {
    Reader db(*this);
    Statement s(db, "SELECT value FROM settings WHERE name = ?");
    // A missing name gives nullopt; a stored empty value gives an empty string.
    if (!s.Bind(1, name).Step()) return std::nullopt;
    return s.Text(0);
}

void SqliteKeyStore::SetSetting(const std::string& name, const std::string& value) {
    std::lock_guard guard(m_lock);
    // The primary key on name makes a second call for the same name overwrite the value.
    Statement(m_db, "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)").Bind(1, name).Bind(2, value).Step();
}

std::optional<StoredUser> SqliteKeyStore::FindUser(const std::string& loginIndex) {
    Reader db(*this);
    Statement s(db, "SELECT id, record FROM users WHERE login_index = ?");
    // login_index is UNIQUE, so at most one row matches. The returned index is the caller's
    // argument, which equals the stored one.
    if (!s.Bind(1, loginIndex).Step()) return std::nullopt;
    return StoredUser{s.Int(0), s.Text(1), loginIndex};
}

std::vector<StoredUser> SqliteKeyStore::Users() {
    Reader db(*this);
    Statement s(db, "SELECT id, record, login_index FROM users ORDER BY id");
    std::vector<StoredUser> users;
    while (s.Step()) users.push_back({s.Int(0), s.Text(1), s.Text(2)});
    return users;
}

bool SqliteKeyStore::AddUser(const std::string& loginIndex, const std::string& record) {
    std::lock_guard guard(m_lock);
    try {
        // The id comes from SQLite's INTEGER PRIMARY KEY. A login index that is already present
        // breaks UNIQUE and gives false.
        Statement(m_db, "INSERT INTO users (login_index, record) VALUES (?, ?)").Bind(1, loginIndex).Bind(2, record).Step();
    } catch (const Statement::Constraint&) {
        return false;
    }
    return true;
}

void SqliteKeyStore::RemoveUser(int64_t userId) {
    std::lock_guard guard(m_lock);
    // The user's keys go with the row through ON DELETE CASCADE. An id that matches nothing
    // changes nothing.
    Statement(m_db, "DELETE FROM users WHERE id = ?").Bind(1, userId).Step();
}

void SqliteKeyStore::PutKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) {
    std::lock_guard guard(m_lock);
    // An existing pair of user id and name index gets the new sealed value in place of the old.
    Statement(m_db, "INSERT OR REPLACE INTO keys (user_id, name_index, sealed) VALUES (?, ?, ?)")
        .Bind(1, userId)
        .Bind(2, nameIndex)
        .Bind(3, sealed)
        .Step();
}

std::optional<std::string> SqliteKeyStore::Key(int64_t userId, const std::string& nameIndex) {
    Reader db(*this);
    Statement s(db, "SELECT sealed FROM keys WHERE user_id = ? AND name_index = ?");
    if (!s.Bind(1, userId).Bind(2, nameIndex).Step()) return std::nullopt;
    return s.Text(0);
}

std::vector<StoredKey> SqliteKeyStore::Keys(int64_t userId) {
    Reader db(*this);
    Statement s(db, "SELECT name_index, sealed FROM keys WHERE user_id = ?");
    std::vector<StoredKey> keys;
    s.Bind(1, userId);
    while (s.Step()) keys.push_back({s.Text(0), s.Text(1)});
    return keys;
}

size_t SqliteKeyStore::KeyCount(int64_t userId) {
    Reader db(*this);
    Statement s(db, "SELECT count(*) FROM keys WHERE user_id = ?");
    // count(*) always yields a row, so the 0 applies only if Step returns none.
    return s.Bind(1, userId).Step() ? size_t(s.Int(0)) : 0;
}

// Takes the connection from the caller, who holds the transaction. Reseal and Export call it
// inside BEGIN on the writer, so all three tables are read from one state.
StoreRows SqliteKeyStore::ExportFrom(sqlite3* db) {
    StoreRows rows;
    Statement settings(db, "SELECT name, value FROM settings ORDER BY name");
    while (settings.Step()) rows.settings.emplace_back(settings.Text(0), settings.Text(1));
    Statement users(db, "SELECT id, login_index, record FROM users ORDER BY id");
    while (users.Step()) rows.users.push_back({users.Int(0), users.Text(1), users.Text(2)});
    Statement keys(db, "SELECT user_id, name_index, sealed FROM keys ORDER BY user_id");
    while (keys.Step()) rows.keys.push_back({keys.Int(0), keys.Text(1), keys.Text(2)});
    return rows;
}

// Example: with user_version 1 and format 2, every user record and key is rewritten through the
// callbacks and the version is set to 2, all in one transaction; a second call then finds 2 >= 2
// and returns false. A throw from a callback or a statement rolls everything back, so the file
// stays wholly in its old form.
bool SqliteKeyStore::Reseal(int format, const ResealUser& user, const ResealKey& key) {
    std::lock_guard guard(m_lock);
    // The write lock from the start: a second migration waits for this one
    // and then finds nothing to do.
    Exec(m_db, "BEGIN IMMEDIATE");
    try {
        Statement version(m_db, "PRAGMA user_version");
        const int current = version.Step() ? std::max(1, int(version.Int(0))) : 1;
        if (current >= format) {
            Exec(m_db, "ROLLBACK");
            return false;
        }
        // Every row is read into memory first; the updates then find rows by id, or by user id and
        // name index.
        const StoreRows rows = ExportFrom(m_db);
        for (const StoreRows::User& u : rows.users)
            Statement(m_db, "UPDATE users SET record = ? WHERE id = ?").Bind(1, user(u)).Bind(2, u.id).Step();
        for (const StoreRows::Key& k : rows.keys)
            Statement(m_db, "UPDATE keys SET sealed = ? WHERE user_id = ? AND name_index = ?")
                .Bind(1, key(k))
                .Bind(2, k.userId)
                .Bind(3, k.nameIndex)
                .Step();
        // The version changes in the same transaction as the rows, so the form and the rows commit
        // together.
        Exec(m_db, ("PRAGMA user_version=" + std::to_string(format)).c_str());
        Exec(m_db, "COMMIT");
    } catch (...) {
        Exec(m_db, "ROLLBACK");
        throw;
    }
    return true;
}

StoreRows SqliteKeyStore::Export() {
    // m_lock keeps other writes off the writer, and the read transaction makes the three SELECTs
    // see one committed state.
    std::lock_guard guard(m_lock);
    Exec(m_db, "BEGIN");
    StoreRows rows;
    try {
        rows = ExportFrom(m_db);
    } catch (...) {
        Exec(m_db, "ROLLBACK");
        throw;
    }
    Exec(m_db, "COMMIT");
    return rows;
}

} // namespace keyserver
