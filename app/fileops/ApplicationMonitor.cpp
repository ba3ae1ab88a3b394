#include "fileops/ApplicationMonitor.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FileProtection.h"
#include "platform/ProcessHolders.h"

#include <QFileInfo>

#include <system_error>
#include <thread>
#include <unistd.h>

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

// The re-encryption's host: the key is the record's own, so nothing here
// ever asks the user for one.
class MonitorHost : public FileOpsHost {
public:
    explicit MonitorHost(const ApplicationMonitorServices& services) : m_services(services) {}
    bool keyLoaded() const override { return false; }
    CryptoModule& loadedKey() override { return m_none; }
    std::u16string_view keyUsername() const override { return {}; }
    std::u16string_view keyPassword() const override { return {}; }
    void EnsureKeyLoaded() override { throw qel_exception(1223, "Load Key"); }
    bool RunLoadKeyCommand() override { return false; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return {}; }
    void AddRecentKeyFile(const QString&) override {}
    bool encryptFileName() const override { return m_services.encryptFileName; }
    bool encryptSubfolders() const override { return false; }
    bool decryptSubfolders() const override { return false; }
    int shredMode() const override { return m_services.shredMode; }
    int deletionMode() const override { return 1; }
    int fileFormat() const override { return m_services.fileFormat; }

private:
    const ApplicationMonitorServices& m_services;
    CryptoModule m_none{false};
};

class HandleGuard {
public:
    explicit HandleGuard(int fd) : m_fd(fd) {}
    ~HandleGuard() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

private:
    int m_fd;
};

bool WaitForRelease(int process, const APP_MONITOR_INFO& info, const ApplicationMonitorServices& services);

// A launcher that passes the document on and ends at once: gives the real
// application the rest of the hand-off time (counted from `began`) to open
// it, then follows it. False when the program is stopping.
bool FollowHandOff(Clock::time_point began, const APP_MONITOR_INFO& info, const ApplicationMonitorServices& services) {
    const auto stop = [&services] { return services.stopRequested && services.stopRequested(); };
    const Clock::time_point until = began + services.handOff;
    while (Clock::now() < until) {
        if (stop()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        std::this_thread::sleep_for(std::min(left, services.stopPollInterval));
    }
    if (stop()) return false;
    int next = services.findHolder(info.path, true);
    // A running instance that got the file from the launcher, by its
    // program file.
    if (next < 0 && !info.program.isEmpty()) next = FindProgramProcess(info.program);
    if (next < 0) return true;
    return WaitForRelease(next, info, services);
}

// Waits for `process` (taking it over) and for whoever the file was handed
// to after a quick end. False when the program is stopping.
bool WaitForRelease(int process, const APP_MONITOR_INFO& info, const ApplicationMonitorServices& services) {
    const HandleGuard owned(process);
    const auto stop = [&services] { return services.stopRequested && services.stopRequested(); };
    const Clock::time_point began = Clock::now();
    if (!WaitForProcessOrStop(process, stop, services.stopPollInterval)) return false;
    if (Clock::now() - began >= services.handOff) return true;
    return FollowHandOff(began, info, services);
}

} // namespace

APP_MONITOR_INFO::~APP_MONITOR_INFO() {
    if (process >= 0) ::close(process);
    key.ZeroizeCipherKey();
}

namespace {

void Monitor(APP_MONITOR_INFO& info, const ApplicationMonitorServices& services) {
    int process = info.process;
    info.process = -1;
    bool released = false;
    if (process < 0 && info.launcherEnded) {
        // Looking at once would miss the application the launcher is still
        // starting, and tell the user it cannot be found.
        released = FollowHandOff(Clock::now(), info, services);
    } else {
        if (process < 0) process = services.findHolder(info.path, false);
        released = WaitForRelease(process, info, services);
    }
    if (!released) {
        using AtStop = ApplicationMonitorServices::AtStop;
        const AtStop what = services.atStop ? services.atStop() : AtStop::Leave;
        if (what == AtStop::Leave || !qel::Exists(info.path)) return;
        if (what == AtStop::EncryptIfReleased) {
            const int holder = services.findHolder(info.path, true);
            if (holder >= 0) {
                ::close(holder);
                return;
            }
        }
        MonitorHost host(services);
        FileProtection(host).EncryptFileInPlace(info.key, info.path, true);
        return;
    }
    if (!qel::Exists(info.path)) return;
    MonitorHost host(services);
    FileProtection(host).EncryptFileInPlace(info.key, info.path, true);
    if (services.fileReleased) services.fileReleased(info.path);
}

} // namespace

void MonitorApplicationThread(std::unique_ptr<APP_MONITOR_INFO> info, ApplicationMonitorServices services) {
    if (!services.findHolder) services.findHolder = FindFileHolder;
    try {
        Monitor(*info, services);
    } catch (const qel_exception& e) {
        if (services.reportError) services.reportError(e.code(), e.message());
    } catch (const std::exception& e) {
        if (services.reportError) services.reportError(0, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        if (services.reportError)
            services.reportError(0, QStringLiteral("Unexpected exception in MonitorApplicationThread."));
    }
    info.reset(); // the key is wiped before anybody hears of the end
    if (services.finished) services.finished();
}

void StartMonitorApplicationThread(std::unique_ptr<APP_MONITOR_INFO> info, ApplicationMonitorServices services) {
    try {
        std::thread(MonitorApplicationThread, std::move(info), std::move(services)).detach();
    } catch (const std::system_error& e) {
        throw qel_exception::FromErrno(e.code().value(), QStringLiteral("chBEGINTHREADEX"));
    }
}

} // namespace qel
