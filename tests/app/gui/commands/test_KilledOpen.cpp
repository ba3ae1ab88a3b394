// The program killed for real while a file it opened from its encrypted form
// is still in its program's hands: this test runs itself as a second process
// that opens the file and dies with SIGKILL the moment the file's program
// has started. The plaintext must be on record by then, and the next start
// with a key encrypts it again once its program lets go.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "fileops/FileProtection.h"
#include "gui/commands/AutoEncryptCommands.h"
#include "gui/commands/WindowHost.h"
#include "platform/ProcessHolders.h"

#include <signal.h>

#include <QApplication>
#include <QProcess>

using namespace browsertest;

namespace {

struct Started : StartedWindow {
    FakeKeyService keys;
};

std::unique_ptr<Started> Start(const QString& folder) {
    return StartWindow<Started>(folder, {}, [](Started& s) {
        s.browser->setKeyService(&s.keys);
        s.keys.SetKey();
    });
}

constexpr char kChildOption[] = "--open-and-die";

// The second process: opens `file` (encrypted) from the list; its program
// holds the plaintext until a flag file appears beside it, and this process
// dies as soon as that program runs.
int OpenAndDie(int argc, char** argv) {
    QApplication app(argc, argv);
    DialogSeam::setAnswering(true);
    const QString file = QString::fromLocal8Bit(argv[2]);
    auto s = Start(QFileInfo(file).absolutePath());
    if (!s) return 3;
    s->browser->autoEncrypt()->setProgramStarter([](const QString& plain, const QString& folder) {
        qint64 pid = 0;
        QProcess::startDetached(QStringLiteral("sh"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("exec 3<\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done"),
                                 QStringLiteral("sh"), plain, plain + QStringLiteral(".release")},
                                folder, &pid);
        // Until the program holds the file, it could not be found again.
        if (!QTest::qWaitFor([&] { return !qel::FileHolderProcesses(plain).empty(); }, 20000)) ::_exit(5);
        ::raise(SIGKILL);
        return AutoEncryptCommands::StartedProgram(pid);
    });
    s->browser->openFile(file);
    return 4; // never killed
}

} // namespace

class KilledOpenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init() { FreshStart(m_dir); }

    void aFileLeftOpenByAKilledProgramIsEncryptedAtTheNextStart() {
        const QString plain = m_dir->path() + QStringLiteral("/docs/draft.txt");
        WriteFile(plain, "the draft");
        {
            FakeKeyService keys;
            keys.SetKey();
            qel::CofferConfig config;
            WindowHost host(keys, config);
            qel::FileProtection(host).EncryptFileInPlace(keys.key, plain, true);
        }
        QVERIFY(!QFileInfo::exists(plain));

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QLatin1String(kChildOption), plain + ".dvx"});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // The plaintext is there, in its program's hands, and on record.
        QVERIFY(QFileInfo::exists(plain));
        QVERIFY(!QFileInfo::exists(plain + ".dvx"));
        QVERIFY(!qel::FileHolderProcesses(plain).empty());
        QCOMPARE(AutoEncryptCommands::ReadLeftDecrypted(), QStringList{plain});

        // The next start: nothing happens to the file while its program
        // holds it, even with a key.
        auto s = Start(QFileInfo(plain).absolutePath());
        QVERIFY(s);
        s->browser->keyChanged();
        QVERIFY(QFileInfo::exists(plain));
        QCOMPARE(AutoEncryptCommands::ReadLeftDecrypted(), QStringList{plain});

        // Its program lets go: encrypted again, and off the record.
        WriteFile(plain + ".release", "");
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(plain), 30000);
        QVERIFY(QFileInfo::exists(plain + ".dvx"));
        QTRY_COMPARE(AutoEncryptCommands::ReadLeftDecrypted(), QStringList());
        QFile::remove(plain + ".release");
        QString back;
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).DecryptFileInPlace(s->keys.key, plain + ".dvx", back);
        }
        QCOMPARE(ReadFile(back), QByteArray("the draft"));
        QCOMPARE(ShownTexts(), QStringList());
    }
};

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], kChildOption) == 0) return OpenAndDie(argc, argv);
    QApplication app(argc, argv);
    KilledOpenTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_KilledOpen.moc"
