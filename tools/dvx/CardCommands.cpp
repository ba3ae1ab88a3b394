// Keys on smart cards from the command line: the same card classes, checks
// and texts as the Card Utilities dialog.

#include "CommandLine.h"
#include "Commands.h"
#include "Credentials.h"

#include "cards/CardFactory.h"
#include "cards/CardSettings.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"
#include "keys/SingleSignOnStore.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include <QFileInfo>

#include <cstdio>

namespace dvx {

namespace {

// The smallest combined length that CheckCredentials accepts for user name plus password. For
// example, a 6-character name needs a password of at least 10.
constexpr int kCredentialMinimum = 16;

// Each card subcommand passes CommandLine only the names it accepts, so any other name is rejected
// as an unknown option.
const QString kRf = QStringLiteral("--rf");
const QString kReader = QStringLiteral("--reader");
const QString kUser = QStringLiteral("--user");
const QString kStdin = QStringLiteral("--password-stdin");
const QString kForce = QStringLiteral("--force");

// The card settings of the user's configuration, and the reader the
// command line names.
qel::CardType PrepareCards(const CommandLine& cl) {
    // The global card settings are replaced from the configuration before any card is created, so
    // every CreateCard below sees them. The --reader value is stored afterwards, so it wins over
    // the configured reader.
    qel::CofferConfig& config = qel::Config();
    config.LoadSettings(); // no configuration: the defaults
    qel::CardConfig() = qel::CardSettings::FromConfig(config);
    // hasValue is true even for an empty value ("--reader=" or "--reader ''"), which is why
    // emptiness is checked separately.
    if (cl.hasValue(kReader)) {
        if (cl.value(kReader).isEmpty()) throw UsageError("--reader needs a reader name");
        qel::CardConfig().readerOverride = cl.value(kReader);
    }
    return cl.has(kRf) ? qel::CardType::PellcardRF : qel::CardType::Pellcard;
}

void CheckPasscode(const SecretText& passcode) {
    if (passcode.empty()) throw qel_exception(qel::err::kSuccess, "Please enter '%s'", "Card Passcode");
}

void CheckCredentials(const QString& user, const SecretText& password) {
    if (user.isEmpty()) throw qel_exception(qel::err::kSuccess, "Please enter the user name.");
    if (password.empty()) throw qel_exception(qel::err::kSuccess, "Please enter the password.");
    // Both lengths are counted in UTF-16 units. Example: user "ann" (3) with a 12-unit password
    // gives 15 < 16 and is rejected; 13 units would pass.
    if (user.size() + static_cast<qsizetype>(password.size()) < kCredentialMinimum)
        throw qel_exception(qel::err::kSuccess, "User name plus password must be at least %d characters long.",
                            kCredentialMinimum);
}

// Only the count and emptiness are checked here. Export then refuses an existing file, and import
// leaves the path to OpenKey.
QString OneKeyFile(const CommandLine& cl) {
    if (cl.positional().size() != 1) throw UsageError("give exactly one key file");
    const QString path = cl.positional().first();
    if (path.isEmpty()) throw qel_exception(qel::err::kSuccess, "Please specify a valid key file.");
    return path;
}

// Wrong credentials read as in the dialogs.
[[noreturn]] void Rethrow(const qel_exception& e) {
    // Only kDecryptFailed is rewritten, keeping its code. Every other qel_exception leaves
    // unchanged.
    if (e.code() == qel::err::kDecryptFailed)
        throw qel_exception(e.code(), "The key could not be unlocked with the supplied credentials.");
    throw e;
}

} // namespace

// Accepts only --reader and --rf and no positional words. The exit code tells the result to
// scripts: kExitOk with a key record, kExitNoKeyRecord (3) without.
int CardInfoCommand(const QStringList& args) {
    const CommandLine cl(args, {kReader}, {kRf});
    if (!cl.positional().isEmpty()) throw UsageError("no arguments expected");
    const qel::CardType type = PrepareCards(cl);
    std::unique_ptr<qel::OrvCard> card = qel::CreateCard(type);
    // The header says whether a record is there; no passcode is needed.
    card->Open(u"", false);
    if (card->CardHasKey()) {
        std::puts("The card holds a key record.");
        return kExitOk;
    }
    std::puts("The card holds no key record.");
    return kExitNoKeyRecord;
}

// Arguments and the target path are checked before any secret is asked. Passcode and password are
// checked before the card is touched, so a usage mistake never costs a card attempt.
int CardExportCommand(const QStringList& args) {
    const CommandLine cl(args, {kReader, kUser}, {kRf, kStdin});
    const QString path = OneKeyFile(cl);
    if (!cl.hasValue(kUser)) throw UsageError("--user NAME is required");
    const QString user = cl.value(kUser);
    const qel::CardType type = PrepareCards(cl);
    if (QFileInfo::exists(path))
        throw qel_exception(qel::err::kSuccess, "You may only export your encryption key to a new key file.");

    // With --password-stdin, the passcode is the first line and the key file password the second
    // line of standard input.
    PasswordSource passwords(cl.has(kStdin));
    const SecretText passcode = passwords.read("Card passcode: ");
    CheckPasscode(passcode);
    // On a terminal, an empty password is asked again and then confirmed. From stdin an empty line
    // gets through here, and CheckCredentials rejects it.
    const SecretText password = passwords.readNew("Key file password: ", false);
    CheckCredentials(user, password);

    try {
        std::unique_ptr<qel::OrvCard> card = qel::CreateCard(type);
        card->Open(View(passcode), false);
        card->ReadCardKey();
        // User name and password go in as UTF-16 bytes held in SecureBytes. The sizes passed are
        // byte counts.
        const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(View(password));
        qel::KeyFile file;
        // SaveKeyFrom reports failure by its return value, so its lastError and errorText are
        // thrown here to pass through the same Rethrow mapping as thrown errors.
        if (!file.SaveKeyFrom(path, u.data(), static_cast<uint32_t>(u.size()), p.data(),
                              static_cast<uint32_t>(p.size()), *card))
            throw qel_exception(file.lastError, file.errorText);
    } catch (const qel_exception& e) {
        Rethrow(e);
    }
    std::puts("Encryption key exported to key file.");
    return kExitOk;
}

int CardImportCommand(const QStringList& args) {
    const CommandLine cl(args, {kReader, kUser}, {kRf, kStdin, kForce});
    const QString path = OneKeyFile(cl);
    if (!cl.hasValue(kUser)) throw UsageError("--user NAME is required");
    const QString user = cl.value(kUser);
    const qel::CardType type = PrepareCards(cl);

    // The prompts come in the same order as for export: first the passcode, then the key file
    // password.
    PasswordSource passwords(cl.has(kStdin));
    const SecretText passcode = passwords.read("Card passcode: ");
    CheckPasscode(passcode);
    const SecretText password = passwords.read("Key file password: ");
    CheckCredentials(user, password);

    try {
        qel::KeyFile file;
        qel::CryptoModule scratch(false);
        // The key file is opened with its password before the card is opened. A wrong password
        // therefore stops the import before the card is touched.
        if (!file.OpenKey(path, qel::Chars(user), View(password), scratch))
            throw qel_exception(file.lastError, file.errorText);
        std::unique_ptr<qel::OrvCard> card = qel::CreateCard(type);
        card->Open(View(passcode), true);
        // The key on the card may be the only copy there is.
        if (!cl.has(kForce) && card->CardHasKey())
            throw qel_exception(qel::err::kSuccess,
                                "The card already contains an encryption key.  Importing over it destroys it, and "
                                "every file encrypted with it; add --force to overwrite it.");
        card->ImportKey(file);
    } catch (const qel_exception& e) {
        Rethrow(e);
    }
    std::puts("Encryption key imported to Smart Card.");
    return kExitOk;
}

// Accepts no options or arguments. Both messages exit with kExitOk, so a second call is not an
// error.
int CardForgetSsoCommand(const QStringList& args) {
    const CommandLine cl(args, {}, {});
    if (!cl.positional().isEmpty()) throw UsageError("no arguments expected");
    if (qel::SingleSignOn().Forget())
        std::puts("The saved single sign-on credentials were removed: no program takes the key from them any more.");
    else
        std::puts("No single sign-on credentials were saved.");
    return kExitOk;
}

} // namespace dvx

namespace dvx {

// Dispatches on the first word and hands the remaining words to the subcommand. An empty list and
// an unknown word raise the same UsageError.
int CardCommand(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("card needs info, export, import or forget-sso");
    const QString what = args.first();
    const QStringList rest = args.mid(1);
    if (what == u"info") return CardInfoCommand(rest);
    if (what == u"export") return CardExportCommand(rest);
    if (what == u"import") return CardImportCommand(rest);
    if (what == u"forget-sso") return CardForgetSsoCommand(rest);
    throw UsageError("card needs info, export, import or forget-sso");
}

} // namespace dvx
