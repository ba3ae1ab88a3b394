/*
 * Finds or starts the pcscd with vpcd readers that the card tests use, and waits on a reader's
 * card state. start() takes an exclusive flock on a fixed file, then looks for readers named "Test
 * Card Reader" or "Virtual PCD"; when a pcscd answers without either it gives up, otherwise it
 * writes a vpcd configuration with a free port pair into a temporary folder, runs pcscd on it and
 * polls up to 15 seconds for the readers. The destructor stops only a pcscd this object launched
 * and drops the lock by closing its descriptor.
 */
#include "PcscTestStack.h"

#include <PCSC/winscard.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr uint16_t kTestPort = 0x9A10;
constexpr uint16_t kPackagePort = 35963;

// An empty list when no context can be had, which happens when no pcscd answers.
QStringList Readers() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return {};
    char buffer[4096];
    DWORD length = sizeof buffer;
    QStringList names;
    // The buffer is a multi-string: names ended by NUL, the list ended by an empty name; each step
    // skips a name and its NUL, stopping at the reported length or at the empty name.
    if (SCardListReaders(context, nullptr, buffer, &length) == SCARD_S_SUCCESS)
        for (DWORD i = 0; i < length && buffer[i]; i += static_cast<DWORD>(qstrlen(buffer + i)) + 1)
            names << QString::fromLocal8Bit(buffer + i);
    SCardReleaseContext(context);
    return names;
}

// The first port of vpcd's two readers. vpcd binds them without
// SO_REUSEADDR, so a port that any socket of the machine holds makes pcscd
// come up without the readers ("Address already in use"): a port from the
// range the system hands out to outgoing connections is taken now and then
// by another test's client, so the pair comes from below that range, and
// one that something listens on is passed over.
bool Free(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // Bind succeeds only when no socket of the machine holds the port; the socket is closed at
    // once, freeing it again.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

uint16_t FreePortPair() {
    // Used when the range file cannot be read; the file's first number is the start of the range
    // handed to outgoing connections.
    unsigned first = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) first = range.readAll().simplified().split(' ').value(0).toUInt();
    // With a range starting at 32768, below is 31744 and pairs 31744/31745, 31746/31747, and so on
    // are tried; a start of 2048 or less, including 0 from unreadable text, falls back to
    // kTestPort.
    const uint16_t below = first > 2048 ? static_cast<uint16_t>(first - 1024) : kTestPort;
    for (uint16_t port = below; port < below + 64; port += 2)
        if (Free(port) && Free(port + 1)) return port;
    // When none of the 32 pairs is free the first is returned anyway, and pcscd may then come up
    // without the readers.
    return below;
}

// True when any pcscd answers, judged only by whether a context can be established.
bool Answers() {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCardReleaseContext(context);
    return true;
}

} // namespace

PcscTestStack::~PcscTestStack() {
    // m_pcscd is set only when this object launched pcscd, so a daemon found already running is
    // left alone.
    if (m_pcscd) {
        m_pcscd->terminate();
        // Terminate first, kill only after 5 seconds without exit, then wait again so the process
        // is reaped.
        if (!m_pcscd->waitForFinished(5000)) m_pcscd->kill();
        m_pcscd->waitForFinished(2000);
    }
    // Closing the descriptor releases the flock taken in start().
    if (m_lock >= 0) ::close(m_lock);
}

// The first reader whose name matches either prefix decides the base name and port.
bool PcscTestStack::findReaders() {
    for (const QString& name : Readers()) {
        if (name.startsWith(QStringLiteral("Test Card Reader"))) {
            m_readerBase = QStringLiteral("Test Card Reader");
            if (!m_basePort) m_basePort = kTestPort; // a daemon some other run started
            return true;
        }
        if (name.startsWith(QStringLiteral("Virtual PCD"))) {
            m_readerBase = QStringLiteral("Virtual PCD");
            m_basePort = kPackagePort;
            return true;
        }
    }
    return false;
}

bool PcscTestStack::start(QString& why) {
    // flock blocks until any other holder closes its descriptor; the lock then lasts as long as
    // this object.
    m_lock = ::open("/tmp/dvx-pcscd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX) != 0) {
        why = QStringLiteral("cannot lock /tmp/dvx-pcscd.lock");
        return false;
    }
    // Readers are looked for before Answers(), so a running daemon that already has them is used
    // as is.
    if (findReaders()) return true;
    if (Answers()) {
        why = QStringLiteral("a pcscd without a vpcd reader is running");
        return false;
    }
    m_configDir = std::make_unique<QTemporaryDir>();
    QFile conf(m_configDir->filePath(QStringLiteral("vpcd")));
    if (!conf.open(QIODevice::WriteOnly)) {
        why = QStringLiteral("cannot write the reader configuration");
        return false;
    }
    m_basePort = FreePortPair();
    // Upper-case hex with a 0x prefix, e.g. base port 31744 gives "0x7C00" for both DEVICENAME and
    // CHANNELID.
    const QByteArray port = "0x" + QByteArray::number(m_basePort, 16).toUpper();
    conf.write("FRIENDLYNAME \"Test Card Reader\"\n"
               "DEVICENAME   /dev/null:" +
               port +
               "\n"
               "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
               "CHANNELID    " +
               port + "\n");
    conf.close();
    m_pcscd = std::make_unique<QProcess>();
    m_pcscd->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_pcscd->setStandardOutputFile(QProcess::nullDevice());
    // --foreground keeps pcscd as the child QProcess owns, so the destructor can stop it.
    m_pcscd->start(QStringLiteral("pcscd"), {QStringLiteral("--foreground"), QStringLiteral("--config"),
                                             m_configDir->path()});
    if (!m_pcscd->waitForStarted(5000)) {
        why = QStringLiteral("pcscd does not start (is the pcscd package installed?)");
        // Reset so the destructor does not try to stop a process that never started.
        m_pcscd.reset();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Polls every 100 ms for up to 15 seconds, leaving early when pcscd has exited.
    while (clock.elapsed() < 15000) {
        if (findReaders()) return true;
        if (m_pcscd->state() == QProcess::NotRunning) break;
        QThread::msleep(100);
    }
    why = QStringLiteral("pcscd started but shows no vpcd reader (is vsmartcard-vpcd installed?)");
    return false;
}

// Index padded to two digits, e.g. index 1 gives "Test Card Reader 00 01".
QString PcscTestStack::readerName(int index) const {
    return QStringLiteral("%1 00 %2").arg(m_readerBase).arg(index, 2, 10, QLatin1Char('0'));
}

bool PcscTestStack::waitForCard(int index, bool present, int milliseconds) const {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    const QByteArray name = readerName(index).toLocal8Bit();
    SCARD_READERSTATE state{};
    state.szReader = name.constData();
    // UNAWARE makes the first status call report the current state at once instead of waiting for
    // a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    QElapsedTimer clock;
    clock.start();
    bool reached = false;
    while (!reached && clock.elapsed() < milliseconds) {
        const LONG rc = SCardGetStatusChange(context, 200, &state, 1);
        // A 200 ms timeout counts as no change and the loop goes on; any other error ends the
        // wait.
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) break;
        reached = present ? (state.dwEventState & SCARD_STATE_PRESENT) != 0
                          : (state.dwEventState & SCARD_STATE_EMPTY) != 0;
        // The last seen state, minus the changed flag, becomes the current one, so the next call
        // waits for a real change.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}
