#include "gui/window/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kExitRequest = QByteArrayLiteral("exit\n");
const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kOpenRequest = QByteArrayLiteral("open\n");
// What the program has to say while it exits goes back to the one who asked,
// one line each: "note " and the text, percent-encoded.
const QByteArray kNote = QByteArrayLiteral("note ");
// How long the one who asked waits for the exit to end: the exit waits up to
// a minute for files still open in their programs.
constexpr int kExitAnswerMs = 90000;

// Nobody gets to make the program buffer without end: a line holds one
// percent-encoded path at most, a request a bounded number of them, and a
// connection that stops half-way is dropped.
constexpr qint64 kMaxLine = 3 * 4096 + 2;
constexpr int kMaxPaths = 1024;
constexpr int kStalledMs = 10000;

// A folder nobody but the user can put a socket into: a real folder (not a
// link), owned by the user, writable by nobody else.
bool IsPrivateFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the socket and its lock; empty when neither the runtime
// folder nor the one in the temporary folder is the user's alone (another
// user made it first), and the socket goes to the abstract namespace.
QString PrivateFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && IsPrivateFolder(runtime)) return runtime;
    const QString own = QDir::tempPath() + QStringLiteral("/drovanix-") + QString::number(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return IsPrivateFolder(own) ? own : QString();
}

// True when the process at the other end of the connection runs as this
// user.
bool PeerIsUser(qintptr descriptor) {
    ucred peer {};
    socklen_t length = sizeof peer;
    return descriptor >= 0 && ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::geteuid();
}

// Connects to the running instance; false unless one of the user's own
// answers.
bool ConnectToInstance(QLocalSocket& socket, int timeoutMs) {
    if (SingleInstance::abstract()) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(SingleInstance::serverName());
    if (!socket.waitForConnected(timeoutMs)) return false;
    if (PeerIsUser(socket.socketDescriptor())) return true;
    socket.abort();
    return false;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName() {
    const QString folder = PrivateFolder();
    if (!folder.isEmpty()) return folder + QStringLiteral("/QelCofferApp");
    return QStringLiteral("QelCofferApp-") + QString::number(::geteuid());
}

bool SingleInstance::abstract() {
    return PrivateFolder().isEmpty();
}

bool SingleInstance::isRunning(int timeoutMs) {
    QLocalSocket socket;
    return ConnectToInstance(socket, timeoutMs);
}

namespace {

// Connects to the running instance and hands it `request`.
bool WriteRequest(QLocalSocket& socket, const QByteArray& request, int timeoutMs) {
    if (!ConnectToInstance(socket, timeoutMs)) return false;
    socket.write(request);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(timeoutMs)) return false;
    return true;
}

bool SendRequest(const QByteArray& request, int timeoutMs) {
    QLocalSocket socket;
    if (!WriteRequest(socket, request, timeoutMs)) return false;
    // The server closes the connection once it has read the request.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace

bool SingleInstance::sendExitRequest(int timeoutMs, const std::function<void(const QByteArray&)>& note) {
    QLocalSocket socket;
    if (!WriteRequest(socket, kExitRequest, timeoutMs)) return false;
    // The program keeps the connection until it has ended, and says on it
    // what the user needs to know about the exit; a program that has
    // nothing to say (or an older one) hangs up at once.
    QDeadlineTimer deadline(kExitAnswerMs);
    const auto readNotes = [&] {
        while (socket.canReadLine()) {
            // The user's own program, checked on connecting: a note may
            // name a long path three times its length once encoded.
            const QByteArray line = socket.readLine();
            if (line.startsWith(kNote) && line.endsWith('\n') && note)
                note(QByteArray::fromPercentEncoding(line.mid(kNote.size()).chopped(1)));
        }
    };
    while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        readNotes();
    }
    readNotes();
    return true;
}

bool SingleInstance::tellExitRequester(const QByteArray& text) {
    if (!m_exitRequester || m_exitRequester->state() != QLocalSocket::ConnectedState) return false;
    m_exitRequester->write(kNote + text.toPercentEncoding(" /") + '\n');
    // The exit goes on without turning the event loop: written now.
    while (m_exitRequester->bytesToWrite() > 0)
        if (!m_exitRequester->waitForBytesWritten(1000)) return false;
    return true;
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
    const QString folder = PrivateFolder();
    m_server = new QLocalServer(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (folder.isEmpty()) {
        // A name in the abstract namespace goes with its last holder, and
        // the kernel lets only one have it: no lock, no left-over socket.
        m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
        if (m_server->listen(serverName())) return Claim::Claimed;
        return isRunning() ? Claim::AlreadyRunning : Claim::Failed;
    }

    // Two programs started at the same moment must not both decide they are
    // first (each removing the other's socket): the check and the listen run
    // under a lock file beside the socket.
    QLockFile lock(folder + QStringLiteral("/QelCofferApp.lock"));
    lock.tryLock(5000);

    if (isRunning()) return Claim::AlreadyRunning;

    const QString name = folder + QStringLiteral("/QelCofferApp");
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        // A socket left by a program that died is in the way; the folder
        // is the user's alone, so it is ours to remove.
        QLocalServer::removeServer(name);
        if (!m_server->listen(name)) return Claim::Failed;
    }
    return Claim::Claimed;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!PeerIsUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Whatever the client does, the connection ends in bounded time.
        auto* stalled = new QTimer(socket);
        stalled->setSingleShot(true);
        connect(stalled, &QTimer::timeout, socket, &QLocalSocket::abort);
        stalled->start(kStalledMs);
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
    if (answer == Exit) {
        // The one who asked for the exit hears what it has to say, until
        // the program ends and the connection with it.
        if (QTimer* stalled = socket->findChild<QTimer*>()) stalled->stop();
        if (m_exitRequester && m_exitRequester != socket) m_exitRequester->disconnectFromServer();
        m_exitRequester = socket;
        emit exitRequested();
        return;
    }
    // The client is let go before the request runs, which may take a while
    // (a dialog) or end the program.
    socket->disconnectFromServer();
    if (answer == Show) emit showRequested();
    if (answer == Open) emit openRequested(request.paths);
}
