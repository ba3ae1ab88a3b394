#include "gui/window/SingleInstance.h"

#include "platform/SystemInfo.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace {

const QByteArray kExitRequest = QByteArrayLiteral("exit\n");
const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kOpenRequest = QByteArrayLiteral("open\n");

// Nobody gets to make the program buffer without end: a line holds one
// percent-encoded path at most, a request a bounded number of them, and a
// connection that stops half-way is dropped.
constexpr qint64 kMaxLine = 3 * 4096 + 2;
constexpr int kMaxPaths = 1024;
constexpr int kStalledMs = 10000;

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

namespace {

bool SendRequest(const QByteArray& request, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::serverName());
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(request);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The server closes the connection once it has read the request.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace

bool SingleInstance::sendExitRequest(int timeoutMs) {
    return SendRequest(kExitRequest, timeoutMs);
}

bool SingleInstance::sendShowRequest(int timeoutMs) {
    return SendRequest(kShowRequest, timeoutMs);
}

bool SingleInstance::sendOpenRequest(const QStringList& paths, int timeoutMs) {
    if (paths.isEmpty() || paths.size() > kMaxPaths) return false;
    QByteArray request = kOpenRequest;
    for (const QString& path : paths) {
        if (path.isEmpty()) continue;
        request += path.toUtf8().toPercentEncoding("/") + '\n';
    }
    request += '\n';
    return SendRequest(request, timeoutMs);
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
        // Whatever the client does, the connection ends in bounded time.
        QTimer::singleShot(kStalledMs, socket, [socket] { socket->abort(); });
        auto request = std::make_shared<Request>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, request] { readRequest(socket, *request); });
    }
}

void SingleInstance::readRequest(QLocalSocket* socket, Request& request) {
    enum { Nothing, Exit, Show, Open } answer = Nothing;
    while (!request.done && socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            request.done = true;
        } else if (!request.open) {
            request.open = line == kOpenRequest;
            request.done = !request.open;
            if (line == kExitRequest) answer = Exit;
            if (line == kShowRequest) answer = Show;
        } else if (line == "\n") {
            request.done = true;
            if (!request.paths.isEmpty()) answer = Open;
        } else if (request.paths.size() >= kMaxPaths) {
            request.done = true;
        } else {
            request.paths.append(QString::fromUtf8(QByteArray::fromPercentEncoding(line.chopped(1))));
        }
    }
    // A line longer than any path could be: the client is not one of ours.
    if (!request.done && !socket->canReadLine() && socket->bytesAvailable() > kMaxLine) request.done = true;
    if (!request.done) return;
    // The client is let go before the request runs, which may take a while
    // (a dialog) or end the program.
    socket->disconnectFromServer();
    if (answer == Exit) emit exitRequested();
    if (answer == Show) emit showRequested();
    if (answer == Open) emit openRequested(request.paths);
}
