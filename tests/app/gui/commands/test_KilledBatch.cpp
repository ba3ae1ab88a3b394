// The program killed for real in the middle of the window's Encrypt: this
// test runs itself as a second process that opens the window, starts
// Encrypt and dies with SIGKILL at a chosen step. A new window's Encrypt
// then finishes what the dead one left, says so, and leaves every file in
// exactly one form, which decrypts to what it was.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/BatchJob.h"
#include "gui/commands/CommandState.h"
#include "gui/window/CofferCommands.h"
#include "fileops/TShredFile.h"

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QStatusBar>

using namespace browsertest;

namespace {

struct Started : StartedWindow {
    FakeKeyService keys;
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
};

std::unique_ptr<Started> Start(const QString& folder) {
    return StartWindow<Started>(folder, {}, [](Started& s) {
        s.browser->setKeyService(&s.keys);
        s.keys.SetKey();
    });
}

constexpr char kChildOption[] = "--encrypt-and-die";

// The second process: Encrypt over `folder`, killed at the `count`-th step
// of `kind`: "file" (a file done, its plaintext still queued for removal),
// "write" (a plaintext partly overwritten under its name) or "delete" (the
// shredder's renames done, the deletion not).
int EncryptAndDie(int argc, char** argv) {
    QApplication app(argc, argv);
    DialogSeam::setAnswering(true);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QByteArray kind = argv[3];
    const int count = QByteArray(argv[4]).toInt();
    if (kind == "file") {
        BatchJob::SetFileDoneHookForTesting([count](BatchJob&, uint64_t done) {
            if (done == uint64_t(count)) ::raise(SIGKILL);
        });
    } else {
        const auto step = kind == "write" ? qel::TShredFile::Step::Write : qel::TShredFile::Step::Delete;
        auto left = std::make_shared<std::atomic<int>>(count);
        qel::TShredFile::SetFaultHookForTesting([step, left](qel::TShredFile::Step s, const QString&, int64_t, size_t) {
            if (s == step && --*left <= 0) ::raise(SIGKILL);
            return 0;
        });
    }
    auto s = Start(folder);
    if (!s) return 3;
    s->action("btnEncrypt")->trigger();
    WaitForBatchJob(s->browser);
    return 4; // never killed
}

QStringList DiskNames(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class KilledBatchTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init() { FreshStart(m_dir); }

    void encryptFinishesWhatAKilledEncryptLeft_data() {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("count");
        QTest::newRow("after 60 of 120 files") << QByteArray("file") << 60;
        QTest::newRow("in the middle of a shred") << QByteArray("write") << 20;
        QTest::newRow("renames done, deletion not") << QByteArray("delete") << 20;
    }
    void encryptFinishesWhatAKilledEncryptLeft() {
        QFETCH(QByteArray, kind);
        QFETCH(int, count);
        const QString folder = m_dir->path() + QStringLiteral("/files");
        QMap<QString, QByteArray> before;
        for (int i = 1; i <= 120; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
            before.insert(name, "content of " + name.toUtf8() + QByteArray(i * 7, 'x'));
            WriteFile(folder + u'/' + name, before.value(name));
        }

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(kChildOption), folder, QString::fromLatin1(kind), QString::number(count)});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // What the kill left: some files in both forms, as a killed run does.
        const QStringList left = DiskNames(folder);
        int pairs = 0;
        for (const QString& name : before.keys())
            pairs += left.contains(name) && left.contains(name + QStringLiteral(".dvx"));
        QVERIFY2(pairs > 0, qPrintable(left.join(u' ')));

        auto s = Start(folder);
        QVERIFY(s);
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        const QString told = s->window->statusBar()->currentMessage();
        QVERIFY2(told.startsWith(QStringLiteral("finished ")) && told.endsWith(QStringLiteral(" left by an interrupted run")),
                 qPrintable(told));
        QStringList expected;
        for (const QString& name : before.keys())
            expected.append(name + QStringLiteral(".dvx"));
        QCOMPARE(DiskNames(folder), expected);

        s->action("btnDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(DiskNames(folder), before.keys());
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(ReadFile(folder + u'/' + it.key()), it.value());
    }
};

int main(int argc, char** argv) {
    if (argc == 5 && qstrcmp(argv[1], kChildOption) == 0) return EncryptAndDie(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    KilledBatchTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_KilledBatch.moc"
