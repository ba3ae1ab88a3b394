#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

class QObject;
class QProcess;

namespace qel {

// Hands files to the user's mail program as the attachments of a new
// message, through the desktop's xdg-email. The program is started with an
// argument vector, never through a shell, so no file name can become a
// command or an option.
class MailSender {
public:
    // The xdg-email found on the PATH, or empty.
    static QString ProgramPath();
    static bool Available() { return !ProgramPath().isEmpty(); }

    // "--attach FILE" for each file, every path absolute.
    static QStringList Arguments(const QStringList& files);

    // Starts xdg-email for the files and returns its process, owned by
    // `parent`; it does not wait for the mail program, which may stay open
    // as long as the user writes. Raises qel_exception when xdg-email cannot
    // be found or started.
    static QProcess* Start(const QStringList& files, QObject* parent);

    // After the process finished: raises qel_exception when xdg-email
    // reported a failure.
    static void CheckFinished(const QProcess& process);

    // xdg-email's exit status as the program's error code.
    static uint32_t ExitCode(int exitStatus);
};

} // namespace qel
