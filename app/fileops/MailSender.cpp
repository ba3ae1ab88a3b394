#include "fileops/MailSender.h"

#include "core/QelException.h"

#include <qel/SystemError.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace qel {

namespace {

constexpr char kNotFound[] = "Could not find the xdg-email program";
constexpr uint32_t kNoAssociation = 1155;

} // namespace

QString MailSender::ProgramPath() {
    return QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
}

QStringList MailSender::Arguments(const QStringList& files) {
    QStringList arguments;
    for (const QString& file : files)
        // An absolute path starts with "/", so a file named like an option
        // stays a file.
        arguments << QStringLiteral("--attach") << QFileInfo(file).absoluteFilePath();
    return arguments;
}

QProcess* MailSender::Start(const QStringList& files, QObject* parent) {
    const QString program = ProgramPath();
    if (program.isEmpty()) throw qel_exception(syserr::kFileNotFound, kNotFound);
    auto* process = new QProcess(parent);
    process->setProgram(program);
    process->setArguments(Arguments(files));
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted()) {
        delete process;
        throw qel_exception(syserr::kFileNotFound, kNotFound);
    }
    return process;
}

uint32_t MailSender::ExitCode(int exitStatus) {
    // xdg-email: 2 a file does not exist, 3 no mail program was found,
    // 5 a file cannot be read; 1 and 4 are its syntax and action failures.
    switch (exitStatus) {
    case 2:
        return syserr::kFileNotFound;
    case 3:
        return kNoAssociation;
    case 5:
        return syserr::kAccessDenied;
    default:
        return syserr::kIoDevice;
    }
}

void MailSender::CheckFinished(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit)
        throw qel_exception(syserr::kIoDevice, "xdg-email ended abnormally");
    if (process.exitCode() != 0) throw qel_exception(ExitCode(process.exitCode()), "xdg-email");
}

} // namespace qel
