// dvx: Drovanix from the command line.

#include "CommandLine.h"
#include "Commands.h"

#include "core/QelException.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

using dvx::Command;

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
};

void PrintOverview(FILE* to) {
    std::fputs("usage: dvx COMMAND [ARGS]   (dvx COMMAND --help for one command)\n\ncommands:\n", to);
    for (const auto& c : kCommands) std::fprintf(to, "  %s\n", c.name);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintOverview(stderr);
        return dvx::kExitUsage;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    if (name == u"--help" || name == u"-h" || name == u"help") {
        PrintOverview(stdout);
        return dvx::kExitOk;
    }
    const Command* command = nullptr;
    for (const auto& c : kCommands)
        if (name == QLatin1String(c.name)) command = &c;
    if (!command) {
        std::fprintf(stderr, "dvx: unknown command %s\n", argv[1]);
        PrintOverview(stderr);
        return dvx::kExitUsage;
    }
    QStringList args;
    for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(command->usage, stdout);
        return dvx::kExitOk;
    }
    try {
        return command->run(args);
    } catch (const dvx::UsageError& e) {
        std::fprintf(stderr, "dvx %s: %s\n%s", command->name, e.what(), command->usage);
        return dvx::kExitUsage;
    } catch (const qel_exception& e) {
        dvx::PrintFailure(e.code(), e.message());
        return dvx::kExitFailure;
    }
}
