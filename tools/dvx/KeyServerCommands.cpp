// The key server from the command line: escrow a key file's key, list the
// escrowed keys, retrieve one into a new key file.

#include "CommandLine.h"
#include "Commands.h"
#include "Credentials.h"

#include "core/PrintableText.h"
#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QFileInfo>

#include <cstdio>

namespace dvx {

namespace {

// Option names shared by the three actions and by ServerSession, so the parser and the lookups
// cannot drift apart.
const QString kServer = QStringLiteral("--server");
const QString kCertSha256 = QStringLiteral("--cert-sha256");
const QString kServerUser = QStringLiteral("--server-user");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");

// Rejects both a missing option and one given with an empty value; the message says NAME whichever
// option it is.
QString Required(const CommandLine& cl, const QString& option) {
    if (!cl.hasValue(option) || cl.value(option).isEmpty()) throw UsageError(qPrintable(option + " NAME is required"));
    return cl.value(option);
}

// Connected and logged in to --server (tls://HOST:PORT, or HOST:PORT for
// the bare protocol; --cert-sha256 pins a TLS server's certificate), or to
// the server of the settings (ServerIP, ServerPort, KeyServerCertSHA256).
struct ServerSession {
    // Declared before session, so it is built first. The constructor fills session only through
    // KeyServerLogin, once the connection is up.
    qel::CommManager connection;
    qel::CryptoModule session{true};

    ServerSession(const CommandLine& cl, const QString& serverUser, const SecretText& password) {
        if (cl.hasValue(kServer)) {
            const QString server = cl.value(kServer);
            const qsizetype colon = server.lastIndexOf(u':');
            if (colon <= 0) throw UsageError("--server takes tls://HOST:PORT or HOST:PORT");
            // The pin is set before Connect so that it applies to this connection.
            if (cl.hasValue(kCertSha256)) connection.setPinnedCertificate(cl.value(kCertSha256));
            connection.Connect(server.left(colon), server.mid(colon + 1));
        } else {
            qel::CofferConfig& config = qel::Config();
            // The settings load before the --cert-sha256 check, so a settings failure is what gets
            // reported first.
            if (!config.LoadSettings()) throw qel_exception(config.errorCode, config.errorText);
            if (!config.IsKeyServerConfigured())
                throw qel_exception(qel::err::kInvalidParameter,
                                    "No key server is configured (ServerIP and ServerPort); give --server HOST:PORT");
            if (cl.hasValue(kCertSha256)) throw UsageError("--cert-sha256 goes with --server");
            connection.Connect(config);
        }
        // Logs in with UTF-16 views of the user and password; this runs only after one of the two
        // Connect calls has returned.
        qel::KeyServerLogin(connection, qel::Chars(serverUser), View(password), session);
    }
};

} // namespace

// The first argument picks the action and the rest are parsed as options. An unknown action ends
// in the same usage error as a missing one.
int KeyServerCommand(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("escrow, list or retrieve is required");
    const QString action = args.first();
    const CommandLine cl(args.mid(1), {kUser, kServerUser, kServer, kCertSha256}, {kPasswordStdin});
    PasswordSource passwords(cl.has(kPasswordStdin));

    if (action == u"escrow") {
        if (cl.positional().size() != 1) throw UsageError("one KEYFILE is required");
        const QString path = cl.positional().first();
        const QString user = Required(cl, kUser);
        const QString serverUser = Required(cl, kServerUser);
        const SecretText keyPassword = passwords.read("Key file password: ");
        const SecretText serverPassword = passwords.read("Key server password: ");
        qel::KeyFile file;
        qel::CryptoModule scratch(false);
        // The key file is opened locally before any connection is made, so a wrong user or
        // password fails without talking to the server. That failure is printed and returned as
        // the exit code, not thrown.
        if (!file.OpenKey(path, qel::Chars(user), View(keyPassword), scratch)) {
            const qel_exception failure = KeyFileFailure(file);
            PrintFailure(failure.code(), failure.message());
            return kExitFailure;
        }
        ServerSession server(cl, serverUser, serverPassword);
        // Sends the key file's display name and the PseudoBio bytes that OpenKey filled in.
        qel::EscrowKeyRequest(server.connection, server.session, qel::KeyDisplayName(path), file.PseudoBio.data());
        std::printf("Key '%s.uky' escrowed on the Drovanix key server.\n", qUtf8Printable(qel::KeyDisplayName(path)));
        return kExitOk;
    }
    if (action == u"list") {
        if (!cl.positional().isEmpty()) throw UsageError("list takes no arguments");
        const QString serverUser = Required(cl, kServerUser);
        const SecretText serverPassword = passwords.read("Key server password: ");
        ServerSession server(cl, serverUser, serverPassword);
        QStringList names;
        qel::ListKeysRequest(server.connection, server.session, names);
        // Server-supplied names pass through PrintableText before they reach the terminal.
        for (const QString& name : names) std::printf("%s\n", qUtf8Printable(qel::PrintableText(name)));
        return kExitOk;
    }
    if (action == u"retrieve") {
        if (cl.positional().size() != 2) throw UsageError("KEYNAME and NEWKEYFILE are required");
        const QString name = cl.positional()[0], path = cl.positional()[1];
        const QString user = Required(cl, kUser);
        const QString serverUser = Required(cl, kServerUser);
        // The target must not exist yet. This is checked before any prompt, and both passwords and
        // the minimum check come before connecting, so a bad answer costs no server round trip.
        if (QFileInfo::exists(path))
            throw qel_exception(qel::syserr::kFileExists, "Key file [%s] already exists; choose a new file",
                                qUtf8Printable(path));
        const SecretText serverPassword = passwords.read("Key server password: ");
        const SecretText keyPassword = passwords.readNew("New key file password: ", false);
        CheckCredentialMinimum(user, keyPassword);
        qel::SecureBytes key;
        // The session lives only inside the try, so its connection is closed before the key is
        // saved. Only kKeyNotReturned becomes the plain message; every other failure propagates.
        try {
            ServerSession server(cl, serverUser, serverPassword);
            qel::RetrieveKeyRequest(server.connection, server.session, name, key);
        } catch (const qel_exception& e) {
            if (e.code() != qel::err::kKeyNotReturned) throw;
            std::fputs("The selected key could not be retrieved from the Drovanix key server.\n", stderr);
            return kExitFailure;
        }
        // The retrieved key bytes are written to the new file, protected by the user name and new
        // password given as UTF-16 bytes; a save failure is thrown with the file's lastError code.
        const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(View(keyPassword));
        qel::KeyFile file;
        if (!file.SaveKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key.data(),
                          uint32_t(key.size())))
            throw qel_exception(file.lastError, "Failed to save downloaded key in file '%s'.", qUtf8Printable(path));
        std::printf("The selected key was saved in file '%s'.\n", qUtf8Printable(path));
        return kExitOk;
    }
    throw UsageError("escrow, list or retrieve is required");
}

} // namespace dvx
