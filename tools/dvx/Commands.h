#pragma once

#include <QStringList>

namespace dvx {

// One subcommand: its name, its usage text and what runs it. run() returns
// the exit code; it may throw UsageError or qel_exception.
struct Command {
    const char* name;
    const char* usage;
    int (*run)(const QStringList& args);
};

int CreateKeyCommand(const QStringList& args);
int UpdateKeyCommand(const QStringList& args);
int HashCommand(const QStringList& args);
int EncryptCommand(const QStringList& args);
int DecryptCommand(const QStringList& args);
int DecryptNamesCommand(const QStringList& args);
int ShredCommand(const QStringList& args);
int RejoinCommand(const QStringList& args);
int ReencryptCommand(const QStringList& args);
int InfoCommand(const QStringList& args);
int KeyServerCommand(const QStringList& args);
int CloudCommand(const QStringList& args);
int CardCommand(const QStringList& args);
int CardInfoCommand(const QStringList& args);
int CardExportCommand(const QStringList& args);
int CardImportCommand(const QStringList& args);
int CardForgetSsoCommand(const QStringList& args);

// `dvx card info`: the card holds no key record.
inline constexpr int kExitNoKeyRecord = 3;

} // namespace dvx
