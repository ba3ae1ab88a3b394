// Key files and hashes from the command line.

#include "CommandLine.h"
#include "core/NativeName.h"
#include "Commands.h"
#include "Credentials.h"

#include "core/Base64Text.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>
#include <qelcrypt.h>

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <filesystem>

namespace dvx {

namespace {

// Takes at most one positional argument; with none it falls back to DefaultKeyFilePath(), and an
// empty result is thrown as a failure instead of being passed on to the key file code.
QString KeyFileArgument(const CommandLine& cl) {
    if (cl.positional().size() > 1) throw UsageError("only one key file may be given");
    const QString path = cl.positional().isEmpty() ? qel::DefaultKeyFilePath() : cl.positional().first();
    if (path.isEmpty()) throw qel_exception(qel::err::kSuccess, "Please specify a valid key file.");
    return path;
}

// Fails as a usage error when --user has no value, so both key commands stop before any password
// is asked.
QString RequiredUser(const CommandLine& cl) {
    if (!cl.hasValue(QStringLiteral("--user"))) throw UsageError("--user NAME is required");
    return cl.value(QStringLiteral("--user"));
}

// Reports a key file that did not open the same way KeyFileFailure words it, but prints it and
// returns the failure exit code instead of throwing.
int ReportKeyFile(const qel::KeyFile& file) {
    const qel_exception failure = KeyFileFailure(file);
    PrintFailure(failure.code(), failure.message());
    return kExitFailure;
}

} // namespace

// The existing-file check comes before the password prompt, so a refused path never costs the user
// a typed password; --force lets CreateKey replace the file.
int CreateKeyCommand(const QStringList& args) {
    const CommandLine cl(args, {QStringLiteral("--user")}, {QStringLiteral("--password-stdin"), QStringLiteral("--force")});
    const QString path = KeyFileArgument(cl);
    const QString user = RequiredUser(cl);
    if (QFileInfo::exists(path) && !cl.has(QStringLiteral("--force")))
        throw qel_exception(qel::syserr::kFileExists, "Key file [%s] already exists; --force replaces it",
                            qUtf8Printable(path));

    PasswordSource passwords(cl.has(QStringLiteral("--password-stdin")));
    const SecretText password = passwords.readNew("Password: ", true);
    CheckCredentialMinimum(user, password);

    // Missing parent folders are made first; a failure comes back through the error_code and is
    // rethrown with its errno value and the folder in the message.
    const QString folder = QFileInfo(path).absolutePath();
    std::error_code ec;
    std::filesystem::create_directories(qel::NativePath(folder).toStdString(), ec);
    if (ec) throw qel_exception::FromErrno(ec.value(), QStringLiteral("Could not create folder [%1].").arg(folder));

    // User and password go to CreateKey as UTF-16 bytes held in SecureBytes, with their sizes
    // narrowed to uint32_t.
    const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(View(password));
    qel::KeyFile file;
    // The created key lands in this module, which the command then drops; only the file on disk is
    // kept.
    qel::CryptoModule scratch(false);
    if (!file.CreateKey(path, u.data(), static_cast<uint32_t>(u.size()), p.data(), static_cast<uint32_t>(p.size()),
                        scratch))
        return ReportKeyFile(file);
    std::printf("Created key file %s\n", qUtf8Printable(path));
    return kExitOk;
}

// The current password is read and checked against the minimum before the new one is asked. The
// new one may be empty (allowEmpty is true) and gets no minimum check here.
int UpdateKeyCommand(const QStringList& args) {
    const CommandLine cl(args, {QStringLiteral("--user"), QStringLiteral("--new-user")},
                         {QStringLiteral("--password-stdin")});
    const QString path = KeyFileArgument(cl);
    const QString user = RequiredUser(cl);
    const QString newUser = cl.value(QStringLiteral("--new-user"));

    PasswordSource passwords(cl.has(QStringLiteral("--password-stdin")));
    const SecretText password = passwords.read("Current password: ");
    CheckCredentialMinimum(user, password);
    const SecretText newPassword = passwords.readNew("New password (empty keeps the current one): ", true);

    qel::KeyFile file;
    qel::CryptoModule scratch(false);
    if (!file.UpdateKey(path, qel::Chars(user), View(password), qel::Chars(newUser), View(newPassword), scratch))
        return ReportKeyFile(file);
    std::printf("Updated key file %s\n", qUtf8Printable(path));
    return kExitOk;
}

// Hashes each path into a 20-byte digest and prints it as Base64, then hex, then the path. An
// empty file gets a notice on stderr and leaves the exit status alone. Other failures are printed
// and set the failure status, and the loop goes on with the next path.
int HashCommand(const QStringList& args) {
    const CommandLine cl(args, {}, {});
    if (cl.positional().isEmpty()) throw UsageError("no file given");
    int status = kExitOk;
    for (const QString& path : cl.positional()) {
        uint8_t digest[20];
        const uint32_t rc = _HashFile(qel::NativePath(path).constData(), digest, sizeof digest);
        if (rc == qel::err::kEmptyFile) {
            std::fputs("The selected file is empty.\n", stderr);
            continue;
        }
        if (rc) {
            PrintFailure(rc, QStringLiteral("HashFile [%1]").arg(path));
            status = kExitFailure;
            continue;
        }
        const QByteArray bytes(reinterpret_cast<const char*>(digest), sizeof digest);
        std::printf("%s  %s  %s\n", qel::Base64TextEncode(bytes).constData(), bytes.toHex().constData(),
                    qUtf8Printable(path));
    }
    return status;
}

} // namespace dvx
