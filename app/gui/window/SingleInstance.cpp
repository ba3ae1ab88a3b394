#include "gui/window/SingleInstance.h"

#include "platform/SystemInfo.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {

const QByteArray kExitRequest = QByteArrayLiteral("exit\n");
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

bool SendRequest(const QByteArray& request, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::serverName());
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The server closes the connection once it has read the request.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

// Only the first line of a connection counts, and only a short one: nobody
// gets to make the program buffer without end.
constexpr qint64 kMaxRequest = 64;

QString RuntimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) return runtime;
    return QString();
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName() {
    const QString runtime = RuntimeFolder();
    if (!runtime.isEmpty()) return runtime + QStringLiteral("/QelCofferApp");
    // QLocalServer puts a relative name into the temporary folder, which
    // every user shares: the user's name keeps users apart.
    return QStringLiteral("QelCofferApp-") + qel::CurrentUserName();
}

bool SingleInstance::isRunning(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    return socket.waitForConnected(timeoutMs);
}

bool SingleInstance::sendExitRequest(int timeoutMs) {
    return SendRequest(kExitRequest, timeoutMs);
}

bool SingleInstance::sendShowRequest(int timeoutMs) {
    return SendRequest(kShowRequest, timeoutMs);
}

SingleInstance::Claim SingleInstance::claim() {
    const QString name = serverName();
    // Two programs started at the same moment must not both decide they are
    // first (each removing the other's socket): the check and the listen run
    // under a lock file beside the socket.
    const QString lockFolder = RuntimeFolder().isEmpty() ? QDir::tempPath() : RuntimeFolder();
    QLockFile lock(lockFolder + QStringLiteral("/QelCofferApp-") + qel::CurrentUserName() + QStringLiteral(".lock"));
    lock.tryLock(5000);

    if (isRunning()) return Claim::AlreadyRunning;

    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        // A socket left by a program that died is in the way.
        QLocalServer::removeServer(name);
        if (!m_server->listen(name)) return Claim::Failed;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return Claim::Claimed;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine() && socket->bytesAvailable() < kMaxRequest) return;
            const QByteArray request = socket->readLine(kMaxRequest);
            socket->disconnectFromServer();
            if (request == kExitRequest) emit exitRequested();
            if (request == kShowRequest) emit showRequested();
        });
    }
}
