// dvx: Drovanix from the command line.

#include "CommandLine.h"
#include "Commands.h"

#include "core/NativeName.h"
#include "core/QelException.h"
#include "core/ProcessHardening.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

using dvx::Command;

// Each entry gives the name typed as the first argument, the usage text printed for --help or
// after a UsageError, and the function that runs the command on the remaining arguments.
const Command kCommands[] = {
    {"create-key",
     "usage: dvx create-key [KEYFILE] --user NAME [--password-stdin] [--force]\n"
     "Creates a new random key in KEYFILE (default: the default key file), protected by the user name\n"
     "and a password. The password is asked twice on the terminal, or read as the first line of\n"
     "standard input with --password-stdin. An existing file is only replaced with --force.\n",
     dvx::CreateKeyCommand},
    {"update-key",
     "usage: dvx update-key [KEYFILE] --user NAME [--new-user NAME] [--password-stdin]\n"
     "Opens KEYFILE with the current credentials and writes it again under new ones. An empty new\n"
     "password keeps the current one. With --password-stdin the current password is the first line\n"
     "of standard input and the new one the second.\n",
     dvx::UpdateKeyCommand},
    {"hash",
     "usage: dvx hash FILE...\n"
     "Prints the SHA-1 digest of each file: its 28-character text form, the hexadecimal digest and\n"
     "the path.\n",
     dvx::HashCommand},
    {"encrypt",
     "usage: dvx encrypt PATH... [--key-file F] --user NAME [--password-stdin] [--encrypt-names] [--edc]\n"
     "                   [--no-subfolders] [--delete-mode 0|1] [--shred-mode 0|1] [--format 1|2]\n"
     "Encrypts each file, and every file of each folder, beside itself as NAME.dvx with the key of the key\n"
     "file (default: the default key file); the plain file is shredded (--delete-mode 0 deletes it\n"
     "without overwriting; --shred-mode 0 overwrites once instead of three times). --encrypt-names hides\n"
     "the file names too; --edc adds an error-detection code to every chunk. --format 2 writes the\n"
     "authenticated format (no patterns, every change detected; read by this version and later), 1 the\n"
     "original one that every installation reads (the default). Ctrl+C stops after the current file.\n",
     dvx::EncryptCommand},
    {"decrypt",
     "usage: dvx decrypt PATH... [--key-file F] --user NAME [--password-stdin] [--no-subfolders]\n"
     "Decrypts each .dvx file, and every .dvx file of each folder, beside itself with the key of the key\n"
     "file; the encrypted file is deleted once the plain file is on the disk.\n",
     dvx::DecryptCommand},
    {"decrypt-names",
     "usage: dvx decrypt-names FOLDER... [--key-file F] --user NAME [--password-stdin]\n"
     "Renames encrypted file names back to their plain names (with .dvx); contents stay encrypted.\n",
     dvx::DecryptNamesCommand},
    {"shred",
     "usage: dvx shred FILE... [--passes 1|3]\n"
     "Overwrites each file (three passes by default), renames it ten times and deletes it. Copies kept\n"
     "by SSDs, copy-on-write file systems or snapshots are out of reach.\n",
     dvx::ShredCommand},
    {"rejoin",
     "usage: dvx rejoin FILE.dvx [--key-file F] --user NAME [--password-stdin]\n"
     "Puts a file together that another program opened while it was shredded after its encryption: FILE.dvx\n"
     "holds its content from before, FILE the overwritten bytes followed by what the other program wrote\n"
     "(it appended to the file). FILE becomes the content from before followed by those bytes, and FILE.dvx\n"
     "is deleted; encrypt FILE again once the other program is done with it.\n",
     dvx::RejoinCommand},
    {"reencrypt",
     "usage: dvx reencrypt PATH... [--key-file F] --user NAME [--password-stdin] [--format 1|2]\n"
     "                     [--new-key-file FILE --new-user NAME] [--no-subfolders]\n"
     "Encrypts each encrypted file, and every one of each folder, again in place: in the file format\n"
     "--format names, under the key of --new-key-file, or both (without --format each file keeps its\n"
     "format). Each file is decrypted and encrypted in memory in one pass; no plaintext reaches the disk.\n"
     "Encrypted names are encrypted again under the new key. A run that is killed leaves every file\n"
     "decrypting with the old key or the new one; running the command again finishes the rest. With\n"
     "--password-stdin the key's password is the first line and the new key's the second.\n",
     dvx::ReencryptCommand},
    {"info",
     "usage: dvx info FILE...\n"
     "Prints the header of each encrypted file: for format 1 the header length, EDC flag, chunk size and\n"
     "number of chunks; for format 2 the chunk size and number of chunks.\n",
     dvx::InfoCommand},
    {"keyserver",
     "usage: dvx keyserver escrow KEYFILE --user NAME --server-user NAME [--server ADDRESS] [--cert-sha256 HEX]\n"
     "                              [--password-stdin]\n"
     "       dvx keyserver list --server-user NAME [--server ADDRESS] [--cert-sha256 HEX] [--password-stdin]\n"
     "       dvx keyserver retrieve KEYNAME NEWKEYFILE --user NAME --server-user NAME [--server ADDRESS]\n"
     "                              [--cert-sha256 HEX] [--password-stdin]\n"
     "The Drovanix key server keeps copies of keys. escrow sends the key of KEYFILE (opened with --user and\n"
     "its password) under the file's name without extension; list prints the names of your escrowed keys,\n"
     "one per line (control characters escaped); retrieve writes the escrowed key KEYNAME into the new key\n"
     "file NEWKEYFILE (never over an existing file) under --user and a new password. --server-user names\n"
     "your key server account. The server is ServerIP:ServerPort of the settings unless --server is given:\n"
     "tls://HOST:PORT speaks TLS and checks the server's certificate against the system's trust store, or\n"
     "against the SHA-256 fingerprint of --cert-sha256 (KeyServerCertSHA256 in the settings); HOST:PORT\n"
     "speaks the bare protocol. With --password-stdin the passwords are lines of standard input: escrow reads\n"
     "the key file's password, then the key server password; list the key server password; retrieve the key\n"
     "server password, then the new key file's.\n",
     dvx::KeyServerCommand},
    {"cloud",
     "usage: dvx cloud list [FOLDER] [--key-file F --user NAME]\n"
     "       dvx cloud upload PATH... --to FOLDER [--key-file F --user NAME] [--encrypt-names]\n"
     "                        [--replace|--skip] [--cut]\n"
     "       dvx cloud download CLOUDPATH... --to LOCALFOLDER [--no-decrypt] [--key-file F --user NAME]\n"
     "                          [--replace|--skip] [--cut]\n"
     "       dvx cloud mkdir FOLDER/NAME\n"
     "       dvx cloud rename CLOUDPATH NEWNAME\n"
     "       dvx cloud delete CLOUDPATH...\n"
     "Works on the cloud documents account (a WebDAV server). Every command takes --server URL (default:\n"
     "GDataServiceURL of the configuration file), --email ADDR (default: GoogleEmailAddress) and\n"
     "--password-stdin: standard input then gives the cloud password on the first line and the key file's\n"
     "password on the next when a key is needed. Cloud paths are written with \"/\" (\"/Reports/2011\").\n"
     "upload encrypts every file that is not .dvx or .uky and sends only the encrypted form; download\n"
     "decrypts .dvx files unless --no-decrypt; list shows decrypted names when given a key. A name that\n"
     "already exists at the target is refused unless --replace or --skip; --cut removes the sources once\n"
     "the whole transfer is done. Ctrl+C cancels.\n",
     dvx::CloudCommand},
    {"card",
     "usage: dvx card info [--rf] [--reader NAME]\n"
     "       dvx card export NEWKEYFILE --user NAME [--rf] [--reader NAME] [--password-stdin]\n"
     "       dvx card import KEYFILE --user NAME [--rf] [--reader NAME] [--password-stdin] [--force]\n"
     "       dvx card forget-sso\n"
     "The key on a smart card: info says whether the card holds a key record (exit 0) or not (exit 3);\n"
     "export writes the card's key into a new key file (never over an existing one); import puts a key\n"
     "file's key on the card, keeping the card's other data, and refuses a card that already holds a key\n"
     "unless --force (that key, and every file encrypted with it, is lost). forget-sso removes the\n"
     "single sign-on entry that Load Key saves for a card's key (\"Save credentials\"), which otherwise\n"
     "lasts until the computer restarts. The contact card is in the first reader;\n"
     "--rf takes the contactless card, --reader NAME a reader of that name. The card passcode and the\n"
     "key file password are asked on the terminal, or read in that order as lines of standard input\n"
     "with --password-stdin. Preparing a card for writing needs the configuration passwords of the\n"
     "settings PellcardConfigPasswords / PellcardRFConfigPasswords.\n",
     dvx::CardCommand},
};

// Lists the command names in table order under one usage line. main writes it to stdout when help
// was asked for and to stderr when the command line is wrong.
void PrintOverview(FILE* to) {
    std::fputs("usage: dvx COMMAND [ARGS]   (dvx COMMAND --help for one command)\n\ncommands:\n", to);
    for (const auto& c : kCommands) std::fprintf(to, "  %s\n", c.name);
}

} // namespace

// Decides the exit code in this order: no command, a help request, an unknown name, --help after a
// command, then the command's own return value or the code for the exception it threw.
int main(int argc, char** argv) {
    // Before anything secret is read: no dumps, no tracing, a locked secure heap.
    qel::HardenProcess();
    // Without a command, the overview goes to stderr with the usage exit code, so a bare call
    // differs from "dvx help", which succeeds.
    if (argc < 2) {
        PrintOverview(stderr);
        return dvx::kExitUsage;
    }
    // The name is decoded with the local 8-bit codec and compared with the Latin-1 table names, so
    // only an exact, case-sensitive match selects a command.
    const QString name = QString::fromLocal8Bit(argv[1]);
    // "help", "-h" and "--help" as the first argument print the overview; after a command name,
    // "-h" and "--help" print that command's usage instead.
    if (name == u"--help" || name == u"-h" || name == u"help") {
        PrintOverview(stdout);
        return dvx::kExitOk;
    }
    const Command* command = nullptr;
    // The loop does not stop at a match, so if a name appeared twice in the table, its last entry
    // would win.
    for (const auto& c : kCommands)
        if (name == QLatin1String(c.name)) command = &c;
    if (!command) {
        // The unknown name is echoed as its raw bytes, followed by the overview, all on stderr.
        std::fprintf(stderr, "dvx: unknown command %s\n", argv[1]);
        PrintOverview(stderr);
        return dvx::kExitUsage;
    }
    QStringList args;
    // Every argument after the command name, options included, goes through PathFromNative, so the
    // command sees one QStringList that starts with argv[2].
    for (int i = 2; i < argc; ++i) args << qel::PathFromNative(argv[i]);
    // --help or -h anywhere in the arguments prints the usage on stdout and skips the command,
    // even when it stands as the value of an option such as --user.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(command->usage, stdout);
        return dvx::kExitOk;
    }
    // Only UsageError and qel_exception are mapped here: a UsageError prints its message and then
    // the command's usage, and a qel_exception goes to PrintFailure with the failure code. Any
    // other exception leaves main.
    try {
        // The command's return value becomes the process exit status unchanged.
        return command->run(args);
    } catch (const dvx::UsageError& e) {
        std::fprintf(stderr, "dvx %s: %s\n%s", command->name, e.what(), command->usage);
        return dvx::kExitUsage;
    } catch (const qel_exception& e) {
        dvx::PrintFailure(e.code(), e.message());
        return dvx::kExitFailure;
    }
}
