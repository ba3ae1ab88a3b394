#include "gui/commands/BatchJob.h"

#include "gui/keys/KeyService.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <utility>

namespace {

// What an unexpected failure of the worker (out of memory and the like) is
// reported with: the system's "a device ... is not functioning".
constexpr uint32_t kGenFailure = 31;

BatchJob::FileDoneHook& FileDoneHookForTesting() {
    static BatchJob::FileDoneHook hook;
    return hook;
}

void Wipe(std::u16string& text) {
    volatile char16_t* chars = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        chars[i] = u'0';
    text.clear();
}

} // namespace

void BatchJob::SetFileDoneHookForTesting(FileDoneHook hook) {
    FileDoneHookForTesting() = std::move(hook);
}

BatchJob::BatchJob(KeyService& keys, const qel::CofferConfig& config, QObject* parent)
    : QObject(parent), m_keys(keys), m_canAskForKey(keys.canAskForKey()),
      m_encryptFileName(config.encryptFileName), m_encryptSubfolders(config.encryptSubfolders),
      m_decryptSubfolders(config.decryptSubfolders), m_shredMode(config.shredMode),
      m_deletionMode(config.deletionMode), m_fileFormat(config.fileFormat) {
    TakeKey();
}

BatchJob::~BatchJob() {
    if (m_thread.joinable()) {
        // Nobody is left to hear how it ended: the worker finishes the file
        // in hand, its questions are answered "cancel", and it is waited for.
        m_abandoned = true;
        m_stop = true;
        while (!m_finished) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
            if (!m_finished) QThread::msleep(2);
        }
        if (m_thread.joinable()) m_thread.join();
    }
    m_key.ZeroizeCipherKey();
    WipeCredentials();
}

void BatchJob::WipeCredentials() {
    Wipe(m_user);
    Wipe(m_password);
}

void BatchJob::setProgressHandlers(std::function<void(uint64_t, qel::ProgressKind)> onOpen,
                                   std::function<void(uint32_t)> onStep) {
    m_onOpen = std::move(onOpen);
    m_onStep = std::move(onStep);
}

void BatchJob::Start(std::function<void(BatchJob&)> work, std::function<void(const Outcome&)> done) {
    m_done = std::move(done);
    m_thread = std::thread([this, work = std::move(work)] {
        try {
            work(*this);
        } catch (const qel_exception& e) {
            m_outcome.failure = e;
        } catch (const std::exception& e) {
            // The batch ends there like at any failure.
            m_outcome.failure = qel_exception(kGenFailure, QString::fromLocal8Bit(e.what()));
        }
        m_outcome.stopped = m_outcome.failure && m_outcome.failure->code() == qel::syserr::kCancelled && m_stop;
        m_finished = true;
        QMetaObject::invokeMethod(this, [this] { WorkerEnded(); }, Qt::QueuedConnection);
    });
}

void BatchJob::WorkerEnded() {
    if (m_thread.joinable()) m_thread.join();
    FlushSteps();
    if (m_abandoned || !m_done) return;
    auto done = std::move(m_done);
    m_done = nullptr;
    done(m_outcome);
}

void BatchJob::StopAndWait() {
    m_stop = true;
    // Called from inside one of the worker's questions (the exit chosen
    // while the Load Key dialog is open): the worker waits for that answer,
    // so waiting for the worker here would wait for ever. The job ends once
    // the question is answered; the stop has been asked for.
    if (m_asking > 0) return;
    // The events handled here include the job's own end, whose handler may
    // delete the job: nothing of it is touched once it is gone.
    const QPointer<BatchJob> self(this);
    while (m_thread.joinable()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        if (!self) return;
        if (m_thread.joinable() && !m_finished) QThread::msleep(2);
    }
}

void BatchJob::CheckStop() const {
    if (m_stop) throw qel_exception(qel::syserr::kCancelled, "Stopped");
}

void BatchJob::OpenProgress(uint64_t total, qel::ProgressKind kind) {
    QMetaObject::invokeMethod(
        this,
        [this, total, kind] {
            if (!m_abandoned && m_onOpen) m_onOpen(total, kind);
        },
        Qt::QueuedConnection);
}

void BatchJob::StepProgress(uint32_t files) {
    m_filesDone += files;
    // One queued call covers all the files finished before the window gets
    // to it; the window still advances one file at a time.
    if (m_pendingSteps.fetch_add(files) == 0)
        QMetaObject::invokeMethod(this, [this] { FlushSteps(); }, Qt::QueuedConnection);
    if (const FileDoneHook& hook = FileDoneHookForTesting()) hook(*this, m_filesDone);
}

void BatchJob::FlushSteps() {
    const uint64_t files = m_pendingSteps.exchange(0);
    if (m_abandoned || !m_onStep) return;
    for (uint64_t i = 0; i < files; ++i)
        m_onStep(1);
}

bool BatchJob::OnWindowThread(const std::function<void()>& work) const {
    if (m_abandoned) return false;
    if (QThread::currentThread() == thread()) {
        work();
        return true;
    }
    bool ran = false;
    QMetaObject::invokeMethod(
        const_cast<BatchJob*>(this),
        [&] {
            if (m_abandoned) return;
            ++m_asking;
            work();
            --m_asking;
            ran = true;
        },
        Qt::BlockingQueuedConnection);
    return ran;
}

bool BatchJob::Ask(const std::function<bool()>& question) {
    bool answer = false;
    OnWindowThread([&] {
        if (!m_stop) answer = question();
    });
    return answer;
}

void BatchJob::TakeKey() {
    m_keyLoaded = m_keys.keyLoaded();
    if (m_keyLoaded) m_key = m_keys.loadedKey();
    WipeCredentials();
    m_user = std::u16string(m_keys.keyUsername());
    m_password = std::u16string(m_keys.keyPassword());
}

void BatchJob::EnsureKeyLoaded() {
    if (m_keyLoaded) return;
    std::optional<qel_exception> failure;
    const bool ran = OnWindowThread([&] {
        if (m_stop) return;
        try {
            m_keys.EnsureKeyLoaded();
        } catch (const qel_exception& e) {
            failure = e;
        }
        TakeKey();
    });
    if (failure) throw *failure;
    if (!ran || !m_keyLoaded) throw qel_exception(qel::syserr::kCancelled, "Load Key");
}

bool BatchJob::RunLoadKeyCommand() {
    OnWindowThread([&] {
        if (m_stop) return;
        m_keys.RunLoadKeyCommand();
        TakeKey();
    });
    return m_keyLoaded;
}

bool BatchJob::LoadSingleSignOnKey() {
    if (m_keyLoaded) return true;
    OnWindowThread([&] {
        if (m_stop) return;
        if (m_keys.LoadSingleSignOnKey()) TakeKey();
    });
    return m_keyLoaded;
}

bool BatchJob::AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                         const QString& forFile) {
    return Ask([&] { return m_keys.AskForKey(key, keyFile, user, password, forFile); });
}

void BatchJob::AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                              const QString& password) {
    OnWindowThread([&] { m_keys.AdoptLoadedKey(key, keyFile, user, password); });
    // The rest of the batch goes on with the key the user chose.
    m_key = key;
    m_keyLoaded = true;
    WipeCredentials();
    m_user = user.toStdU16String();
    m_password = password.toStdU16String();
}

QStringList BatchJob::recentKeyFiles() const {
    QStringList files;
    OnWindowThread([&] { files = m_keys.recentKeyFiles(); });
    return files;
}

void BatchJob::AddRecentKeyFile(const QString& path) {
    OnWindowThread([&] { m_keys.AddRecentKeyFile(path); });
}
