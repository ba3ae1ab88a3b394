// drovanix-keyserver: the key server of Drovanix and its administration.

#include "Certificate.h"
#include "KeyServer.h"
#include "KeyVault.h"
#include "PgKeyStore.h"
#include "SqliteKeyStore.h"
#include "core/ProcessHardening.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/MasterKeyFileIO.h>
#include <qel/TarnbeckUserRecord.h>

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using qel::SecureBytes;
using namespace keyserver;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// File names inside DIR; every command builds its paths from them through PathIn.
constexpr const char* kMasterKeyFile = "master.key";
constexpr const char* kDatabaseFile = "keyserver.db";
constexpr const char* kDefaultListen = "127.0.0.1:7390";
constexpr const char* kCertificateFile = "tls.crt";
constexpr const char* kTlsKeyFile = "tls.key";
// A fixed text sealed under the master key at init: a master key file that
// opens it belongs to the database.
constexpr const char* kMasterCheckSetting = "master_check";
constexpr const char* kMasterCheckText = "drovanix key server master key";

// main prints this text for a missing command, for help and for every usage error.
const char* const kUsage =
    "usage: drovanix-keyserver COMMAND DIR [OPTIONS]\n"
    "\n"
    "  init DIR --holder NAME [--holder NAME...] [--tls-name NAME...] [--database URL]\n"
    "       [--components-stdin]\n"
    "      Makes a new master key, locked by one secret component per holder, its master key file\n"
    "      in DIR, and the database. Each holder types a component (asked twice on the terminal).\n"
    "      Also makes the server's TLS key and self-signed certificate (DIR/tls.key, DIR/tls.crt)\n"
    "      for localhost, 127.0.0.1, ::1, this machine's name and each --tls-name, and prints the\n"
    "      certificate's SHA-256 fingerprint, which clients pin.\n"
    "  make-certificate DIR [--tls-name NAME...]\n"
    "      Makes DIR/tls.key and DIR/tls.crt for a key server made before they existed.\n"
    "  add-user DIR --user NAME [--email ADDR] [--level N] [--database URL] [--components-stdin]\n"
    "           [--password-stdin]\n"
    "      Registers a key server user with a password (asked twice on the terminal).\n"
    "  remove-user DIR --user NAME [--database URL] [--components-stdin]\n"
    "      Removes a user and every key the user escrowed.\n"
    "  users DIR [--database URL] [--components-stdin]\n"
    "      Lists the users: name, e-mail address, security level, number of escrowed keys.\n"
    "  serve DIR [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE | --plain] [--idle-seconds N]\n"
    "        [--connections-per-address N] [--database URL] [--pool N] [--components-stdin]\n"
    "      Serves the key server protocol inside TLS 1.3 with DIR's certificate (or --tls-cert and\n"
    "      --tls-key, PEM), or bare with --plain for clients that speak only the bare protocol (a\n"
    "      login can then be recorded and replayed, and its password guessed offline).\n"
    "      Listens on 127.0.0.1:7390 by default (port 0 picks a free port) and\n"
    "      prints \"listening on ADDR:PORT\" once it accepts connections. Connections silent for\n"
    "      N seconds (default 30) are closed; one address holds at most --connections-per-address\n"
    "      connections (default 16) of the 512. With --database, keeps up to --pool database\n"
    "      connections (default 4). SIGTERM or SIGINT stop it.\n"
    "  migrate DIR [--database URL] [--components-stdin]\n"
    "  migrate --database URL\n"
    "      Brings a store made by an older key server up to this version, once: the tables, and\n"
    "      every row sealed again so that it opens only for its own user and key name (needs DIR's\n"
    "      master key file and the components). Without DIR, only the tables of a PostgreSQL\n"
    "      database whose rows need nothing.\n"
    "  copy-store --from DIR --database URL\n"
    "      Copies the SQLite store of DIR (users, escrowed keys, holders) into an empty PostgreSQL\n"
    "      database; DIR's master key file stays where it is. Needs no key component.\n"
    "\n"
    "Without --database the store is the SQLite file keyserver.db in DIR. With --database URL it is\n"
    "a PostgreSQL database (a postgresql:// URL or a libpq connection string) that any number of\n"
    "servers share, each with a copy of the master key file in its own DIR.\n"
    "Every command but init and copy-store (and migrate when no row needs sealing) unlocks the\n"
    "master key with each holder's component, in the holders' order. --components-stdin reads them\n"
    "from standard input, one line each, followed by the user's password for add-user\n"
    "--password-stdin. Nothing secret is ever\n"
    "taken from the command line. Exit codes: 0 success, 1 failure, 2 wrong command line.\n";

// main maps UsageError to exit code 2 and prints the usage after it; Failure ends with code 1 and
// only its message.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// values keeps every occurrence of a value option in order, so repeated --holder or --tls-name
// options collect into a list. value() returns the last occurrence, so a single option that is
// repeated takes its last value.
struct Options {
    std::string command;
    std::string dir;
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;

    std::string value(const std::string& name, const std::string& fallback = {}) const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second.back();
    }
};

// valueOptions is taken by value so that --database can be added for every command. argv[1] is the
// command. A value option always consumes the next argument, even one that starts with "--".
// Example: "init d --holder A --holder B" gives dir d and --holder {A, B}.
Options Parse(int argc, char** argv, std::set<std::string> valueOptions, const std::set<std::string>& flags,
              bool needsDir = true) {
    valueOptions.insert("--database");
    Options o;
    o.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (valueOptions.count(a)) {
            if (i + 1 >= argc) throw UsageError(a + " needs a value");
            o.values[a].push_back(argv[++i]);
        } else if (flags.count(a)) {
            o.flags.insert(a);
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + a);
        } else if (o.dir.empty() && needsDir) {
            o.dir = a;
        } else {
            throw UsageError("unexpected argument " + a);
        }
    }
    if (o.dir.empty() && needsDir) throw UsageError("DIR is required");
    // An explicit but empty --database is refused here rather than handed to the PostgreSQL store.
    if (o.values.count("--database") && o.value("--database").empty()) throw UsageError("--database URL is empty");
    return o;
}

// Secrets come from the terminal without echo or from standard input.
class SecretInput {
public:
    explicit SecretInput(bool fromStdin) : m_stdin(fromStdin) {}

    // Talks to /dev/tty rather than the standard streams, so the prompt and the answer stay on the
    // terminal even when output is redirected. Echo is switched off only when the stream is a
    // terminal, and the old settings come back on every path, a failed read included, before the
    // stream is closed.
    SecureBytes Read(const std::string& prompt) {
        if (m_stdin) return Line(stdin, "standard input ended before " + prompt);
        FILE* tty = std::fopen("/dev/tty", "r+");
        if (!tty) throw Failure("no terminal to ask for " + prompt + " (use --components-stdin)");
        std::fprintf(tty, "%s: ", prompt.c_str());
        std::fflush(tty);
        termios old{};
        const bool isTerminal = ::tcgetattr(fileno(tty), &old) == 0;
        if (isTerminal) {
            termios quiet = old;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
        }
        SecureBytes line;
        try {
            line = Line(tty, "the terminal closed");
        } catch (...) {
            if (isTerminal) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
            std::fclose(tty);
            throw;
        }
        if (isTerminal) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
        // The newline the user typed was not echoed, so one is written to end the prompt line.
        std::fputc('\n', tty);
        std::fclose(tty);
        return line;
    }

    // A new secret: asked twice on the terminal.
    SecureBytes ReadNew(const std::string& prompt) {
        SecureBytes first = Read(prompt);
        // From standard input a new secret is read once; on the terminal the second entry must
        // match byte for byte.
        if (!m_stdin && Read(prompt + " again") != first) throw Failure("the two entries differ");
        return first;
    }

private:
    // Reads up to a newline or the end of input. End of input with nothing read is an error, while
    // an empty line returns empty bytes that the caller can refuse with its own message. A
    // trailing CR is dropped, so "abc\r\n" and "abc\n" both give abc, and a last line with no
    // newline is still returned.
    static SecureBytes Line(FILE* from, const std::string& whenEmpty) {
        SecureBytes line;
        int c;
        while ((c = std::fgetc(from)) != EOF && c != '\n')
            line.push_back(uint8_t(c));
        if (c == EOF && line.empty()) throw Failure(whenEmpty);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    bool m_stdin;
};

std::string PathIn(const std::string& dir, const char* name) {
    return (std::filesystem::path(dir) / name).string();
}

// Splits the holders setting at newlines, the form Init writes. The order is kept; it is the order
// in which components are asked for and passed to vault::Unlock. Example: "A\nB" gives {A, B}, and
// an empty value gives one empty name.
std::vector<std::string> Holders(KeyStore& store) {
    const auto text = store.Setting("holders");
    if (!text) throw Failure("the database names no holders of the master key");
    std::vector<std::string> holders;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
        holders.push_back(text->substr(start, end - start));
    holders.push_back(text->substr(start));
    return holders;
}

// The store of --database, or DIR's SQLite file.
// With `migrate` set the store may hold rows of an older form.
std::unique_ptr<KeyStore> OpenStore(const Options& o, const PgKeyStore::Limits& limits = {}, bool migrate = false) {
    // Any --database selects PostgreSQL; otherwise the SQLite file in DIR is opened, and it must
    // already exist.
    if (o.values.count("--database"))
        return std::make_unique<PgKeyStore>(o.value("--database"),
                                            migrate ? PgKeyStore::Schema::Migrate : PgKeyStore::Schema::Require, limits);
    return std::make_unique<SqliteKeyStore>(PathIn(o.dir, kDatabaseFile),
                                            migrate ? SqliteKeyStore::Open::Migrate : SqliteKeyStore::Open::Existing);
}

// Opens the store and unlocks the master key; a wrong component, or a
// master key file that belongs to another database, ends the command.
std::unique_ptr<KeyStore> OpenServer(const Options& o, SecretInput& input, const PgKeyStore::Limits& limits = {},
                                     bool migrate = false) {
    // Checking the master key file first means a DIR without one fails before any store is opened.
    if (!std::filesystem::exists(PathIn(o.dir, kMasterKeyFile)))
        throw Failure(o.dir + " holds no key server (run init first)");
    auto store = OpenStore(o, limits, migrate);
    // The names come from the store, so the prompts match the holders recorded at init.
    const std::vector<std::string> holders = Holders(*store);
    std::vector<SecureBytes> components;
    for (const std::string& h : holders)
        components.push_back(input.Read("Key component of " + h));
    try {
        vault::Unlock(PathIn(o.dir, kMasterKeyFile), holders, components);
        // The components are done with: wiped now, not when the command ends.
        components.clear();
    } catch (const VaultError& e) {
        // Example: code 0x12 prints as 0x00000012, eight hex digits with leading zeros.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", e.code);
        throw Failure(std::string("the master key could not be unlocked: a key component is wrong (") + e.what() +
                      ", " + code + ")");
    }
    // Only a store that holds the check setting is tested. The sealed text must open under the
    // unlocked key and equal kMasterCheckText; an open that throws counts as a mismatch.
    if (const auto check = store->Setting(kMasterCheckSetting)) {
        bool belongs = false;
        try {
            belongs =
                vault::Open(*check) == SecureBytes(kMasterCheckText, kMasterCheckText + std::strlen(kMasterCheckText));
        } catch (const VaultError&) {
        }
        if (!belongs) throw Failure("the master key file in " + o.dir + " does not belong to this database");
    }
    return store;
}

// UTF-8 to the UTF-16LE bytes that the key derivation takes; the
// intermediate string is overwritten before it is freed.
SecureBytes Utf16(const uint8_t* utf8, size_t length) {
    // QString holds UTF-16 code units. Each unit is written low byte first, so "Aé" becomes 41 00
    // E9 00.
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), qsizetype(length));
    SecureBytes b(size_t(text.size()) * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        b[size_t(i) * 2] = uint8_t(text[i].unicode());
        b[size_t(i) * 2 + 1] = uint8_t(text[i].unicode() >> 8);
    }
    text.fill(QChar(0));
    return b;
}
SecureBytes Utf16(const std::string& utf8) {
    return Utf16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

// The reverse of Utf16: byte pairs, low byte first, become UTF-16 units and then UTF-8. The unit
// count is bytes / 2, so an odd last byte is ignored.
std::string Utf8(const uint8_t* utf16, size_t bytes) {
    QString text(qsizetype(bytes / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(utf16[i * 2] | utf16[i * 2 + 1] << 8));
    return text.toStdString();
}

// A decrypted user as listed by users and matched by name in add-user and remove-user.
struct UserEntry {
    int64_t id;
    std::string name;
    std::string email;
    uint32_t level;
};

// Decrypts one encrypted field of a user record; the plain bytes are read as UTF-16LE. A zero
// length stands for an absent field, such as a missing e-mail address, and gives an empty string
// without a call. out goes in as plain's size, and the count left in it is what gets converted.
std::string Field(const uint8_t* field, uint32_t length) {
    if (length == 0) return {};
    SecureBytes plain(length);
    uint32_t out = length;
    const uint32_t rc = qel::DecryptField(field, length, plain.data(), out);
    if (rc) throw VaultError(rc, "DecryptField");
    return Utf8(plain.data(), out);
}

// The store has no name column, so each sealed record is opened with its own login index and its
// name is decrypted. The opened record must be exactly the size of the fixed record. The copy on
// the stack is wiped once its fields are read.
std::vector<UserEntry> ReadUsers(KeyStore& store) {
    std::vector<UserEntry> users;
    for (const StoredUser& u : store.Users()) {
        SecureBytes plain = vault::OpenUser(u.loginIndex, u.record);
        if (plain.size() != sizeof(qel::TarnbeckUserRecord)) throw Failure("a user record is damaged");
        qel::TarnbeckUserRecord r;
        std::memcpy(&r, plain.data(), sizeof r);
        users.push_back(
            {u.id, Field(r.userName, r.userNameLength), Field(r.emailAddress, r.emailAddressLength), r.securityLevel});
        qel::SecureWipe(&r, sizeof r);
    }
    return users;
}

// Calls EncryptText twice: with a null buffer it sets length to the size needed, then it fills the
// text, and resize keeps the length the second call reports. Empty input gives empty text, which
// AddUser passes as a null e-mail pointer.
std::string ClientText(qel::CryptoModule& client, const SecureBytes& value) {
    if (value.empty()) return {};
    uint32_t length = 0;
    client.EncryptText(value.data(), uint32_t(value.size()), nullptr, length);
    std::string text(length, '\0');
    if (!client.EncryptText(value.data(), uint32_t(value.size()), text.data(), length))
        throw VaultError(client.GetLastError(), "EncryptText");
    text.resize(length);
    return text;
}

// The names a new certificate is for: loopback, this machine, and the
// operator's.
std::vector<std::string> CertificateNames(const Options& o) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    char host[256] = {};
    // gethostname gets one byte less than the zero-filled buffer, so even a truncated name stays
    // terminated.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] && std::string(host) != "localhost")
        names.insert(names.begin(), host);
    if (const auto it = o.values.find("--tls-name"); it != o.values.end())
        names.insert(names.begin(), it->second.begin(), it->second.end());
    return names;
}

std::string MakeCertificate(const Options& o) {
    // With umask 077 the key and certificate files are created readable by the owner only. The old
    // mask is restored on return and on a runtime_error, which becomes Failure and exit code 1.
    const mode_t old = ::umask(077);
    try {
        const std::string fingerprint = MakeSelfSignedCertificate(
            PathIn(o.dir, kTlsKeyFile), PathIn(o.dir, kCertificateFile), CertificateRequest{CertificateNames(o)});
        ::umask(old);
        return fingerprint;
    } catch (const std::runtime_error& e) {
        ::umask(old);
        throw Failure(e.what());
    }
}

int MakeCertificateCommand(int argc, char** argv) {
    const Options o = Parse(argc, argv, {"--tls-name"}, {});
    // Either file present is refused, so an existing key or certificate is never overwritten.
    if (std::filesystem::exists(PathIn(o.dir, kCertificateFile)) || std::filesystem::exists(PathIn(o.dir, kTlsKeyFile)))
        throw Failure(o.dir + " already holds a TLS certificate or key");
    std::printf("TLS certificate %s, SHA-256 fingerprint %s\n", PathIn(o.dir, kCertificateFile).c_str(),
                MakeCertificate(o).c_str());
    return kExitOk;
}

// Everything that can be checked without secrets is checked before a component is read: holder
// names, DIR and, with --database, the database itself. The files are then made under umask 077.
// On any failure the master key file and SQLite file made here are removed, so running init again
// starts clean.
int Init(int argc, char** argv) {
    const Options o = Parse(argc, argv, {"--holder", "--tls-name"}, {"--components-stdin"});
    const bool shared = o.values.count("--database") > 0;
    const auto it = o.values.find("--holder");
    if (it == o.values.end()) throw UsageError("at least one --holder NAME is required");
    const std::vector<std::string>& holders = it->second;
    if (holders.size() > 255) throw UsageError("at most 255 holders");
    for (const std::string& h : holders) {
        if (h.empty() || h.size() > qel::UserInfo::kMaxBytes || h.find('\n') != std::string::npos)
            throw UsageError("a holder name has 1 to 128 bytes on one line: " + h);
        // Counting over the whole list catches each repeated name.
        if (std::count(holders.begin(), holders.end(), h) > 1) throw UsageError("holder named twice: " + h);
    }
    // With --database no SQLite file is used, so only the master key file marks DIR as taken.
    if (std::filesystem::exists(PathIn(o.dir, kMasterKeyFile)) ||
        (!shared && std::filesystem::exists(PathIn(o.dir, kDatabaseFile))))
        throw Failure(o.dir + " already holds a key server");
    std::unique_ptr<KeyStore> store;
    if (shared) {
        // Migrate creates the tables in an empty database. A holders setting there means a key
        // server already lives in it.
        store = std::make_unique<PgKeyStore>(o.value("--database"), PgKeyStore::Schema::Migrate);
        if (store->Setting("holders"))
            throw Failure("the database already holds a key server (copy its master key file into " + o.dir +
                          " instead)");
    }

    SecretInput input(o.flags.count("--components-stdin") > 0);
    std::vector<SecureBytes> components;
    for (const std::string& h : holders) {
        SecureBytes c = input.ReadNew("Key component of " + h);
        if (c.empty() || c.size() > qel::UserInfo::kMaxBytes)
            throw Failure("the key component of " + h + " must have 1 to 128 bytes");
        components.push_back(std::move(c));
    }

    // DIR is created if needed and limited to its owner before any file is written into it.
    std::filesystem::create_directories(o.dir);
    ::chmod(o.dir.c_str(), 0700);
    const mode_t old = ::umask(077);
    try {
        // The SQLite file is created only after every component is in, so a mistyped component
        // leaves no file behind.
        if (!shared) store = std::make_unique<SqliteKeyStore>(PathIn(o.dir, kDatabaseFile), SqliteKeyStore::Open::Create);
        vault::Create(PathIn(o.dir, kMasterKeyFile), holders, components);
        std::string names;
        // Joined by newlines, the form Holders splits; names were checked to hold no newline, so
        // the split gives them back unchanged.
        for (const std::string& h : holders)
            names += (names.empty() ? "" : "\n") + h;
        store->SetSetting("holders", names);
        store->SetSetting(kMasterCheckSetting, vault::Seal(reinterpret_cast<const uint8_t*>(kMasterCheckText),
                                                           std::strlen(kMasterCheckText)));
    } catch (...) {
        ::umask(old);
        // The store is closed before its file is removed.
        store.reset();
        std::filesystem::remove(PathIn(o.dir, kMasterKeyFile));
        if (!shared) std::filesystem::remove(PathIn(o.dir, kDatabaseFile));
        throw;
    }
    ::umask(old);
    std::string fingerprint;
    // A certificate already in DIR is kept, and a fingerprint is printed only for one made now.
    if (!std::filesystem::exists(PathIn(o.dir, kCertificateFile))) fingerprint = MakeCertificate(o);
    std::printf("initialised key server in %s with %zu holder%s%s\n", o.dir.c_str(), holders.size(),
                holders.size() == 1 ? "" : "s", shared ? " on the database" : "");
    if (!fingerprint.empty())
        std::printf("TLS certificate %s, SHA-256 fingerprint %s\n", PathIn(o.dir, kCertificateFile).c_str(),
                    fingerprint.c_str());
    return kExitOk;
}

int AddUser(int argc, char** argv) {
    const Options o = Parse(argc, argv, {"--user", "--email", "--level"}, {"--components-stdin", "--password-stdin"});
    const std::string user = o.value("--user");
    if (user.empty()) throw UsageError("--user NAME is required");
    uint32_t level = 1;
    if (o.values.count("--level")) {
        try {
            size_t used = 0;
            // used must cover the whole text, so "3x" is refused, and so are 0 and values above 32
            // bits.
            const unsigned long n = std::stoul(o.value("--level"), &used);
            if (used != o.value("--level").size() || n < 1 || n > 0xFFFFFFFFul) throw std::invalid_argument("");
            level = uint32_t(n);
        } catch (const std::exception&) {
            throw UsageError("--level takes a number from 1 up");
        }
    }
    SecretInput components(o.flags.count("--components-stdin") > 0);
    // The store is unlocked before the password is asked for, so a wrong component ends the
    // command first. The name check compares decrypted names.
    auto store = OpenServer(o, components);
    for (const UserEntry& u : ReadUsers(*store))
        if (u.name == user) throw Failure("a user named " + user + " already exists");

    SecretInput passwords(o.flags.count("--password-stdin") > 0);
    const SecureBytes typed = passwords.ReadNew("Password of " + user);
    if (typed.empty()) throw Failure("the password must not be empty");
    const SecureBytes password = Utf16(typed.data(), typed.size());

    // Registration takes its values as a client sends them: encrypted by a
    // client module, here one made for the occasion.
    qel::CryptoModule client(true);
    if (!client.CreateRandomKey()) throw VaultError(client.GetLastError(), "CreateRandomKey");
    const std::string nameText = ClientText(client, Utf16(user));
    const std::string passwordText = ClientText(client, password);
    const std::string emailText = ClientText(client, Utf16(o.value("--email")));
    qel::TarnbeckUserRecord record{};
    const uint32_t rc = qel::OnUserRegistration(
        client, nullptr, nameText.data(), uint32_t(nameText.size()), passwordText.data(), uint32_t(passwordText.size()),
        emailText.empty() ? nullptr : emailText.data(), uint32_t(emailText.size()), nullptr, 0, nullptr, 0, record);
    if (rc == qel::err::kBufferTooSmall)
        throw Failure("the user name, password or e-mail address is too long (user name and password at most 29 "
                      "characters, e-mail address at most 45)");
    if (rc) throw VaultError(rc, "OnUserRegistration");
    // The security level is set after registration and replaces whatever OnUserRegistration wrote.
    record.securityLevel = level;

    // The login index is derived from the record's u5 field, copied to a local buffer that is
    // wiped as soon as the index is made.
    uint8_t u5[20];
    std::memcpy(u5, record.u5, sizeof u5);
    const std::string loginIndex = vault::Index("login", u5, sizeof u5);
    qel::SecureWipe(u5, sizeof u5);
    // Sealed under its login index, the same value ReadUsers later passes to OpenUser.
    const std::string sealed = vault::SealUser(loginIndex, reinterpret_cast<const uint8_t*>(&record), sizeof record);
    qel::SecureWipe(&record, sizeof record);
    const bool added = store->AddUser(loginIndex, sealed);
    // The store returns false when the derived login index already exists, which can happen even
    // when no listed name matched.
    if (!added) throw Failure("a user with these credentials already exists");
    std::printf("added user %s\n", user.c_str());
    return kExitOk;
}

int RemoveUser(int argc, char** argv) {
    const Options o = Parse(argc, argv, {"--user"}, {"--components-stdin"});
    const std::string user = o.value("--user");
    if (user.empty()) throw UsageError("--user NAME is required");
    SecretInput components(o.flags.count("--components-stdin") > 0);
    auto store = OpenServer(o, components);
    // The keys are counted before removal, since the store deletes them together with the user;
    // only the first user with the name is removed.
    for (const UserEntry& u : ReadUsers(*store)) {
        if (u.name != user) continue;
        const size_t keys = store->KeyCount(u.id);
        store->RemoveUser(u.id);
        std::printf("removed user %s and %zu escrowed key%s\n", user.c_str(), keys, keys == 1 ? "" : "s");
        return kExitOk;
    }
    throw Failure("no user named " + user);
}

int Users(int argc, char** argv) {
    const Options o = Parse(argc, argv, {}, {"--components-stdin"});
    SecretInput components(o.flags.count("--components-stdin") > 0);
    auto store = OpenServer(o, components);
    for (const UserEntry& u : ReadUsers(*store))
        std::printf("%s\t%s\tlevel %u\t%zu keys\n", u.name.c_str(), u.email.c_str(), u.level, store->KeyCount(u.id));
    return kExitOk;
}

// Set only while Run is in progress, so the signal handler finds a server to stop only during
// serving.
KeyServer* g_server = nullptr;

extern "C" void StopOnSignal(int) {
    if (g_server) g_server->Stop();
}

int Serve(int argc, char** argv) {
    const Options o =
        Parse(argc, argv, {"--listen", "--idle-seconds", "--pool", "--connections-per-address", "--tls-cert", "--tls-key"},
              {"--components-stdin", "--plain"});
    const bool plain = o.flags.count("--plain") > 0;
    if (plain && (o.values.count("--tls-cert") || o.values.count("--tls-key")))
        throw UsageError("--plain takes no certificate");
    if (o.values.count("--tls-cert") != o.values.count("--tls-key"))
        throw UsageError("--tls-cert and --tls-key go together");
    // The certificate and key default to DIR's files; with --plain they go unused.
    const std::string certificate = o.value("--tls-cert", PathIn(o.dir, kCertificateFile));
    const std::string tlsKey = o.value("--tls-key", PathIn(o.dir, kTlsKeyFile));
    if (!plain && !std::filesystem::exists(certificate))
        throw Failure(certificate + " does not exist: run drovanix-keyserver make-certificate " + o.dir +
                      ", give --tls-cert and --tls-key, or serve the bare protocol with --plain");
    ServerLimits limits;
    PgKeyStore::Limits database;
    // A value stoi cannot read becomes 0, so the range check reports it. stoi stops at the first
    // non-digit, so "4x" reads as 4.
    if (o.values.count("--pool")) {
        try {
            database.poolSize = std::stoi(o.value("--pool"));
        } catch (const std::exception&) {
            database.poolSize = 0;
        }
        if (database.poolSize < 1 || database.poolSize > 1000) throw UsageError("--pool takes a number from 1 to 1000");
    }
    if (o.values.count("--idle-seconds")) {
        try {
            limits.idleSeconds = std::stoi(o.value("--idle-seconds"));
        } catch (const std::exception&) {
            limits.idleSeconds = 0;
        }
        if (limits.idleSeconds < 1) throw UsageError("--idle-seconds takes a number from 1 up");
    }
    if (o.values.count("--connections-per-address")) {
        try {
            limits.maxPerAddress = std::stoi(o.value("--connections-per-address"));
        } catch (const std::exception&) {
            limits.maxPerAddress = 0;
        }
        // The per-address limit can be at most ServerLimits' total number of connections.
        if (limits.maxPerAddress < 1 || limits.maxPerAddress > limits.maxConnections)
            throw UsageError("--connections-per-address takes a number from 1 to " +
                             std::to_string(limits.maxConnections));
    }
    SecretInput components(o.flags.count("--components-stdin") > 0);
    // The store is opened and the master key unlocked before Listen, so a wrong component never
    // opens the port.
    auto store = OpenServer(o, components, database);
    KeyServer server(*store, limits);
    std::string bound;
    try {
        if (!plain) server.UseTls(certificate, tlsKey);
        bound = server.Listen(o.value("--listen", kDefaultListen));
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (plain)
        std::fputs("drovanix-keyserver serve: warning: serving the bare protocol (--plain): anyone on the path can "
                   "record logins, replay them, and guess passwords offline\n",
                   stderr);
    else
        std::fprintf(stderr, "drovanix-keyserver serve: TLS 1.3 with %s, SHA-256 fingerprint %s\n", certificate.c_str(),
                     CertificateFingerprint(certificate).c_str());
    // g_server is set before the handlers are installed, so a signal always finds the server.
    // Ignoring SIGPIPE makes a write to a closed client connection fail with an error instead of
    // ending the process.
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = StopOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("listening on %s\n", bound.c_str());
    // Flushed so that a parent reading stdout through a pipe sees the line at once.
    std::fflush(stdout);
    server.Run();
    g_server = nullptr;
    return kExitOk;
}

// Brings a store to this version: the tables first, then every row of form 1
// sealed again in form 2, all in one transaction under the migration lock,
// so that concurrent migrations and servers see the store whole in one form
// or the other. Sealing needs the master key; a store whose rows are of the
// current form needs none.
int Migrate(int argc, char** argv) {
    const Options o = Parse(argc, argv, {}, {"--components-stdin"}, false);
    const bool shared = o.values.count("--database") > 0;
    if (o.dir.empty() && !shared) throw UsageError("migrate takes DIR, --database URL, or both");
    // Without DIR no row can be resealed: Schema::Migrate brings the tables up to date, and rows
    // of an older form make the command fail.
    if (shared && o.dir.empty()) {
        PgKeyStore store(o.value("--database"), PgKeyStore::Schema::Migrate);
        if (store.RowFormat() < vault::kRowFormat)
            throw Failure("the database holds rows of an older form: run migrate DIR --database URL with a folder "
                          "that holds its master key file, so that they can be sealed again");
        std::printf("database schema at version %d\n", store.SchemaVersion());
        return kExitOk;
    }
    SecretInput components(o.flags.count("--components-stdin") > 0);
    std::unique_ptr<KeyStore> store;
    // This first look needs no master key, so a store already in the current form asks for no
    // component. When DIR has no SQLite file and no --database is given, the look is skipped.
    if (o.values.count("--database") || std::filesystem::exists(PathIn(o.dir, kDatabaseFile))) {
        store = OpenStore(o, {}, true);
        if (store->RowFormat() >= vault::kRowFormat) {
            std::printf("the store's rows are of form %d already\n", vault::kRowFormat);
            return kExitOk;
        }
    }
    // The store is opened again, this time with the master key unlocked.
    store = OpenServer(o, components, {}, true);
    size_t users = 0, keys = 0;
    // User records are opened with vault::Open and sealed again under their login index; keys are
    // opened as form 1 and sealed under their user id and name index. The counters count callback
    // calls, so they stay 0 when Reseal returns false.
    const bool changed = store->Reseal(
        vault::kRowFormat,
        [&](const StoreRows::User& u) {
            ++users;
            const SecureBytes record = vault::Open(u.record);
            return vault::SealUser(u.loginIndex, record.data(), record.size());
        },
        [&](const StoreRows::Key& k) {
            ++keys;
            return vault::SealKey(k.userId, k.nameIndex, vault::OpenFormOneKey(k.sealed));
        });
    if (changed)
        std::printf("sealed %zu user%s and %zu escrowed key%s again in form %d\n", users, users == 1 ? "" : "s", keys,
                    keys == 1 ? "" : "s", vault::kRowFormat);
    else
        std::printf("the store's rows are of form %d already\n", vault::kRowFormat);
    return kExitOk;
}

int CopyStore(int argc, char** argv) {
    // Rows are copied still sealed, so no master key is needed; the servers on the database then
    // use DIR's master key file. Existing mode refuses a SQLite file of an older form, so such a
    // store must be migrated first.
    const Options o = Parse(argc, argv, {"--from"}, {}, false);
    const std::string from = o.value("--from");
    if (from.empty() || !o.values.count("--database") || !o.dir.empty())
        throw UsageError("copy-store takes --from DIR and --database URL");
    if (!std::filesystem::exists(PathIn(from, kMasterKeyFile)) || !std::filesystem::exists(PathIn(from, kDatabaseFile)))
        throw Failure(from + " holds no key server with a SQLite store");
    SqliteKeyStore source(PathIn(from, kDatabaseFile), SqliteKeyStore::Open::Existing);
    PgKeyStore target(o.value("--database"), PgKeyStore::Schema::Migrate);
    const StoreRows rows = source.Export();
    target.Import(rows);
    std::printf("copied %zu user%s and %zu escrowed key%s from %s into the database; serve with %s and --database\n",
                rows.users.size(), rows.users.size() == 1 ? "" : "s", rows.keys.size(),
                rows.keys.size() == 1 ? "" : "s", from.c_str(), from.c_str());
    return kExitOk;
}

// main finds argv[1] in kCommands by its exact name.
struct Command {
    const char* name;
    int (*run)(int, char**);
};
const Command kCommands[] = {{"init", Init},
                             {"make-certificate", MakeCertificateCommand},
                             {"add-user", AddUser},
                             {"remove-user", RemoveUser},
                             {"users", Users},
                             {"serve", Serve},
                             {"migrate", Migrate},
                             {"copy-store", CopyStore}};

} // namespace

int main(int argc, char** argv) {
    // Before anything secret is read: no dumps, no tracing, a locked secure heap.
    qel::HardenProcess();
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    // Every argument is scanned, so --help anywhere prints the usage, even one given as an
    // option's value, as in "--user --help".
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") || (i == 1 && name == "help")) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        // UsageError gives exit code 2 with the usage, VaultError gives 1 with its code in hex,
        // and any other std::exception gives 1 with its message.
        try {
            return c.run(argc, argv);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "drovanix-keyserver %s: %s\n%s", c.name, e.what(), kUsage);
            return kExitUsage;
        } catch (const VaultError& e) {
            std::fprintf(stderr, "drovanix-keyserver %s: %s failed (0x%08x)\n", c.name, e.what(), e.code);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "drovanix-keyserver %s: %s\n", c.name, e.what());
        }
        return kExitFailure;
    }
    std::fprintf(stderr, "drovanix-keyserver: unknown command %s\n%s", argv[1], kUsage);
    return kExitUsage;
}
