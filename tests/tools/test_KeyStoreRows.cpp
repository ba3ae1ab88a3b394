// The key server's sealed rows in a real SQLite store: each opens only in
// the place it was sealed for, and migrate seals a store of form 1 again,
// once.

#include "KeyVault.h"
#include "SqliteKeyStore.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace keyserver;
using qel::SecureBytes;

class KeyStoreRows : public ::testing::Test {
protected:
    // Creates the vault master key file with one holder before each test; the rows below are
    // sealed with it.
    void SetUp() override {
        char folder[] = "/tmp/keystore-rows-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        m_dir = folder;
        vault::Create(m_dir + "/master.key", {"holder"}, {SecureBytes(16, 0x5A)});
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string DatabasePath() const { return m_dir + "/keyserver.db"; }

    // Runs SQL on the file from outside the store, as someone with write
    // access to it would.
    void Sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Builds a row whose 32 key bytes all equal fill, with name encoded as UTF-16LE: u"Work" gives
    // 57 00 6F 00 72 00 6B 00.
    static vault::KeyRow Key(uint8_t fill, const char16_t* name) {
        vault::KeyRow row;
        row.key.assign(32, fill);
        for (const char16_t* c = name; *c; ++c) {
            row.name.push_back(uint8_t(*c));
            row.name.push_back(uint8_t(*c >> 8));
        }
        return row;
    }

    std::string m_dir;
};

// Returns the code of a VaultError thrown by action, or 0 if nothing is thrown; other exception
// types propagate.
uint32_t RaisedCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const VaultError& e) {
        return e.code;
    }
    return 0;
}

TEST_F(KeyStoreRows, RowsOpenOnlyWhereTheyWereSealed) {
    // Each index is derived from a kind and a few bytes, so "W" and "H" give different name
    // indexes, and "u5" and "u6" give different logins.
    const std::string work = vault::Index("key", reinterpret_cast<const uint8_t*>("W"), 1);
    const std::string home = vault::Index("key", reinterpret_cast<const uint8_t*>("H"), 1);
    const std::string login = vault::Index("login", reinterpret_cast<const uint8_t*>("u5"), 2);
    const std::string otherLogin = vault::Index("login", reinterpret_cast<const uint8_t*>("u6"), 2);
    vault::KeyRow row = Key(7, u"Work");
    row.escrows.push_back(vault::Sha256(reinterpret_cast<const uint8_t*>("request"), 7));
    // The key row is sealed for user 4 under the index of "W"; the user record is sealed under its
    // login.
    const std::string sealed = vault::SealKey(4, work, row);
    const uint8_t record[] = {1, 2, 3};
    const std::string user = vault::SealUser(login, record, sizeof record);

    const vault::KeyRow opened = vault::OpenKey(4, work, sealed);
    EXPECT_EQ(opened.key, row.key);
    EXPECT_EQ(opened.name, row.name);
    EXPECT_EQ(opened.escrows, row.escrows);
    EXPECT_EQ(vault::OpenUser(login, user), SecureBytes(record, record + 3));

    // Each case reads a sealed row in the wrong place, or reads a row sealed by plain Seal. All of
    // them must fail with kDamagedRow and never return another row's contents.
    const struct {
        const char* what;
        std::function<void()> read;
    } moved[] = {
        {"key row under another user", [&] { vault::OpenKey(5, work, sealed); }},
        {"key row under another name", [&] { vault::OpenKey(4, home, sealed); }},
        {"user record under another login", [&] { vault::OpenUser(otherLogin, user); }},
        {"user record read as a key row", [&] { vault::OpenKey(4, work, user); }},
        {"form 1 key row", [&] { vault::OpenKey(4, work, vault::Seal(row.key.data(), row.key.size())); }},
        {"form 1 user record", [&] { vault::OpenUser(login, vault::Seal(record, sizeof record)); }},
    };
    for (const auto& c : moved) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RaisedCode(c.read), vault::kDamagedRow);
    }
}

// Turns each pair of hex digits into a byte; an odd last digit is dropped. std::stoi throws on a
// pair that is not hex.
SecureBytes FromHex(const std::string& hex) {
    SecureBytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// The plaintext of form 2 rows, byte for byte, as docs/keyserver-protocol.md
// gives it.
TEST_F(KeyStoreRows, FormTwoRowsHoldTheDocumentedBytes) {
    std::string nameIndex, loginIndex;
    // Three 32-digit repeats give 48-byte indexes.
    for (int i = 0; i < 3; ++i) {
        nameIndex += "00112233445566778899aabbccddeeff";
        loginIndex += "ffeeddccbbaa99887766554433221100";
    }
    vault::KeyRow row = Key(0, u"Work");
    for (int i = 0; i < 32; ++i) row.key[size_t(i)] = uint8_t(i);
    row.escrows.push_back(vault::Sha256(reinterpret_cast<const uint8_t*>("example request"), 15));
    // vault::Open unseals without checking the place, so the test can compare the full plaintext
    // byte for byte.
    EXPECT_EQ(vault::Open(vault::SealKey(4, nameIndex, row)),
              FromHex("4456584b455900020000000000000004ca835620b551b846517b7a6e4a22375f8eefb391c677d5d48896e185646aac"
                      "f2000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000857006f0072006b0001f98aac"
                      "4f00bb49f73feb4e4cd1e09626e467b9c7a27050d6478d1c5350300246"));
    const uint8_t record[] = {0xAB};
    EXPECT_EQ(vault::Open(vault::SealUser(loginIndex, record, 1)),
              FromHex("4456585553520002a8cb8a30df38e14729d85cf4904fc3419e1924c760c9ba17edc70190e29c9fc6ab"));
}

TEST_F(KeyStoreRows, MigrateSealsFormOneRowsOnce) {
    const std::string work = vault::Index("key", reinterpret_cast<const uint8_t*>("W"), 1);
    const std::string login = vault::Index("login", reinterpret_cast<const uint8_t*>("u5"), 2);
    const uint8_t record[] = {9, 8, 7};
    const vault::KeyRow key = Key(3, u"Work");
    // A form-1 key row's plaintext is the 32 key bytes followed by the UTF-16 name bytes, sealed
    // with plain Seal.
    SecureBytes formOneKey(key.key);
    formOneKey.insert(formOneKey.end(), key.name.begin(), key.name.end());
    int64_t id = 0;
    {
        // A store as the earlier server left it.
        SqliteKeyStore store(DatabasePath(), SqliteKeyStore::Open::Create);
        ASSERT_TRUE(store.AddUser(login, vault::Seal(record, sizeof record)));
        id = store.FindUser(login)->id;
        store.PutKey(id, work, vault::Seal(formOneKey.data(), formOneKey.size()));
    }
    // With user_version reset to 0, opening as Existing throws StoreError. Migrate opens the store
    // and reports row format 1.
    Sql("PRAGMA user_version=0");
    EXPECT_THROW(SqliteKeyStore(DatabasePath(), SqliteKeyStore::Open::Existing), StoreError);

    SqliteKeyStore store(DatabasePath(), SqliteKeyStore::Open::Migrate);
    EXPECT_EQ(store.RowFormat(), 1);
    int users = 0, keys = 0;
    // Each callback counts its calls and reseals one row in form 2 under the row's own place.
    const auto resealUser = [&](const StoreRows::User& u) {
        ++users;
        const SecureBytes plain = vault::Open(u.record);
        return vault::SealUser(u.loginIndex, plain.data(), plain.size());
    };
    const auto resealKey = [&](const StoreRows::Key& k) {
        ++keys;
        return vault::SealKey(k.userId, k.nameIndex, vault::OpenFormOneKey(k.sealed));
    };
    EXPECT_TRUE(store.Reseal(vault::kRowFormat, resealUser, resealKey));
    EXPECT_EQ(users, 1);
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(store.RowFormat(), vault::kRowFormat);
    // Once the store is at kRowFormat, Reseal returns false and calls no callback, so the counters
    // stay at 1.
    EXPECT_FALSE(store.Reseal(vault::kRowFormat, resealUser, resealKey)) << "a second migration does nothing";
    EXPECT_EQ(users, 1);

    const auto user = store.FindUser(login);
    ASSERT_TRUE(user);
    EXPECT_EQ(vault::OpenUser(login, user->record), SecureBytes(record, record + 3));
    // The migrated key row opens under its user id and name index. It has no escrows, since form 1
    // held none.
    const vault::KeyRow opened = vault::OpenKey(id, work, *store.Key(id, work));
    EXPECT_EQ(opened.key, key.key);
    EXPECT_EQ(opened.name, key.name);
    EXPECT_TRUE(opened.escrows.empty());
    EXPECT_NO_THROW(SqliteKeyStore(DatabasePath(), SqliteKeyStore::Open::Existing));
}

// Reads go through connections of their own: a writer that waits on a lock
// held by another process holds up nobody's reads.
TEST_F(KeyStoreRows, ReadsDoNotWaitForAWriter) {
    const std::string login = vault::Index("login", reinterpret_cast<const uint8_t*>("u5"), 2);
    SqliteKeyStore store(DatabasePath(), SqliteKeyStore::Open::Create);
    ASSERT_TRUE(store.AddUser(login, "record"));
    // A second connection takes the write lock with BEGIN IMMEDIATE and keeps it open until the
    // final ROLLBACK.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(DatabasePath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('x', 'y')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::atomic<bool> writerDone{false};
    // SetSetting must throw StoreError, because the lock outlasts the writer's wait; join
    // therefore returns only after that wait ends.
    std::thread writer([&] {
        EXPECT_THROW(store.SetSetting("held", "up"), StoreError) << "the lock is held past the writer's wait";
        writerDone = true;
    });
    // While the writer waits (it cannot finish before the lock goes), every
    // read answers. The pause only lets the writer reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Fifty rounds of reads all succeed while the writer is blocked. writerDone still being false
    // afterwards shows the reads finished during the writer's wait.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store.FindUser(login));
        EXPECT_TRUE(store.Users().size() == 1);
    }
    EXPECT_FALSE(writerDone);
    writer.join();
    // Releases the lock only after the writer has given up, then closes the outside connection.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

} // namespace
