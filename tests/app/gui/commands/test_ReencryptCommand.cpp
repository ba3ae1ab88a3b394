// Re-encrypt in the real window, offscreen, with a test key as the loaded
// one and a key file as the new one: what the files on disk are in
// afterwards (format, key, content, names), and what Stop leaves.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "core/SecureBytes.h"
#include "fileops/EncryptedNames.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/TfraFileList.h"
#include "gui/commands/BatchCommands.h"
#include "gui/commands/BatchJob.h"
#include "gui/commands/ProgressWindow.h"
#include "gui/commands/TfrmProgress.h"
#include "gui/commands/TfrmReencrypt.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QThread>

using namespace browsertest;

namespace {

const QString kNewUser = QStringLiteral("new key user");
const QString kNewPassword = QStringLiteral("the new key's password");

struct Started : StartedWindow {
    FakeKeyService keys;
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
};

std::unique_ptr<Started> Start(const QString& startFolder) {
    MakeFolder(startFolder);
    return StartWindow<Started>(startFolder, {}, [](Started& s) {
        s.browser->setKeyService(&s.keys);
        s.keys.SetKey();
    });
}

// A new key file; `key` gets its key.
bool MakeKeyFile(const QString& path, qel::CryptoModule& key) {
    const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(kNewUser)), p = qel::Utf16Bytes(qel::Chars(kNewPassword));
    qel::KeyFile file;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return file.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key);
}

// The answer to the Re-encrypt question: format 0 (keep), 1 or 2, and the
// new key file when one is given.
void QueueAnswer(int format, const QString& keyFile) {
    DialogSeam::queueDialog(QDialog::Accepted, [format, keyFile](QDialog* d) {
        auto* dialog = qobject_cast<TfrmReencrypt*>(d);
        QVERIFY(dialog);
        dialog->rgFormat()->button(format)->setChecked(true);
        dialog->chkNewKey()->setChecked(!keyFile.isEmpty());
        dialog->edtKeyFile()->setText(keyFile);
        dialog->edtUsername()->setText(kNewUser);
        dialog->edtPassword()->setText(kNewPassword);
    });
}

// What the user was told or asked besides the Re-encrypt question itself.
QStringList Told() {
    QStringList told = ShownTexts();
    told.removeAll(QStringLiteral("Re-encrypt Files|"));
    return told;
}

uint32_t FormatOf(const QString& path) {
    const QByteArray head = ReadFile(path).left(8);
    return qel::CryptoModule::FileFormatOf(reinterpret_cast<const uint8_t*>(head.constData()), uint32_t(head.size()));
}

// The plaintext of an encrypted file under `key`, or null when it does not
// decrypt.
QByteArray Decrypted(qel::CryptoModule key, const QString& path, const QString& scratch) {
    const QByteArray out = QFile::encodeName(scratch + QStringLiteral("/check.plain"));
    ::unlink(out.constData());
    if (!key.DecryptAFile(QFile::encodeName(path).constData(), out.constData())) return {};
    const QByteArray bytes = ReadFile(QString::fromLocal8Bit(out));
    ::unlink(out.constData());
    return bytes.isNull() ? QByteArray("") : bytes;
}

// Every file under `folder`, relative.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(folder.size() + 1);
    files.sort();
    return files;
}

} // namespace

class ReencryptCommandTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

    // `plain` (relative name to content) encrypted in format 1 under `key`,
    // under an encrypted name for the names in `orvNames`.
    void EncryptTree(qel::CryptoModule& key, const QMap<QString, QByteArray>& plain, const QStringList& orvNames = {}) {
        for (auto it = plain.begin(); it != plain.end(); ++it) {
            const QString source = path(QStringLiteral("tree/") + it.key());
            WriteFile(source, it.value());
            const QString target = qel::MakeEncryptedPath(key, source, orvNames.contains(it.key()));
            QVERIFY(key.EncryptAFile(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()));
            QVERIFY(QFile::remove(source));
        }
    }
    // The list shows what is on disk now.
    static bool Relisted(Started& s) {
        s.browser->Refresh(true);
        return WaitForListing(s.browser);
    }

    // The plain name and content of each file of the tree under `key`.
    QMap<QString, QByteArray> Opened(qel::CryptoModule& key, const QStringList& files) {
        QMap<QString, QByteArray> opened;
        for (const QString& relative : files) {
            const QByteArray plain = Decrypted(key, path(QStringLiteral("tree/") + relative), m_dir->path());
            if (plain.isNull()) continue;
            QString name = relative.mid(relative.lastIndexOf(u'/') + 1);
            if (name.startsWith(QLatin1String("orv")) && !qel::DecryptNameText(key, name)) continue;
            opened.insert(relative.left(relative.lastIndexOf(u'/') + 1) + name.chopped(4), plain);
        }
        return opened;
    }

private slots:
    void init() { FreshStart(m_dir); }

    // The whole shown folder to format 2 under a new key: every file, names
    // too, opens with the new key and no longer with the old one.
    void treeToFormat2UnderANewKeyOpensWithTheNewKeyOnly() {
        const QMap<QString, QByteArray> plain{{"a.txt", "alpha"},
                                              {"named.txt", "under an encrypted name"},
                                              {"sub/b.bin", QByteArray(200000, 'b')},
                                              {"sub/deeper/c.txt", "gamma"}};
        qel::CryptoModule newKey(false);
        QVERIFY(MakeKeyFile(path("keys/new.uky"), newKey));
        auto s = Start(path("tree"));
        QVERIFY(s);
        EncryptTree(s->keys.key, plain, {"named.txt"});
        QVERIFY(Relisted(*s));
        const QStringList before = FilesUnder(path("tree"));
        QCOMPARE(Opened(s->keys.key, before), plain);

        QueueAnswer(2, path("keys/new.uky"));
        QVERIFY(s->action("mitmReencrypt")->isEnabled());
        s->action("mitmReencrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(Told(), QStringList());

        const QStringList after = FilesUnder(path("tree"));
        QCOMPARE(after.size(), plain.size());
        for (const QString& f : after)
            QCOMPARE(FormatOf(path("tree/") + f), 2u);
        QCOMPARE(Opened(newKey, after), plain);
        QCOMPARE(Opened(s->keys.key, after), (QMap<QString, QByteArray>{}));
        // The encrypted name is a new one, which only the new key reads.
        QVERIFY(!after.contains(before.filter(QStringLiteral("orv")).constFirst()));
        QCOMPARE(after.filter(QStringLiteral("orv")).size(), 1);
        QVERIFY(s->window->statusBar()->currentMessage().startsWith(QStringLiteral("4 file(s) re-encrypted")));
    }

    // From the list's menu on a selection: only the selected file changes
    // format, under the same key; a wrong password for a new key changes
    // nothing and says why.
    void selectionFromTheListsMenu() {
        auto s = Start(path("tree"));
        QVERIFY(s);
        EncryptTree(s->keys.key, {{"one.txt", "one"}, {"two.txt", "two"}});
        QVERIFY(Relisted(*s));
        Select(s->active(), {"two.txt.dvx"});
        QueueAnswer(2, {});
        // The list's menu enables its entries as it opens.
        s->action("pmitmReencrypt")->setEnabled(true);
        s->action("pmitmReencrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(Told(), QStringList());
        QCOMPARE(FormatOf(path("tree/one.txt.dvx")), 1u);
        QCOMPARE(FormatOf(path("tree/two.txt.dvx")), 2u);
        QCOMPARE(Decrypted(s->keys.key, path("tree/two.txt.dvx"), m_dir->path()), QByteArray("two"));

        qel::CryptoModule newKey(false);
        QVERIFY(MakeKeyFile(path("keys/new.uky"), newKey));
        Select(s->active(), {"one.txt.dvx"});
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* dialog = qobject_cast<TfrmReencrypt*>(d);
            dialog->chkNewKey()->setChecked(true);
            dialog->edtKeyFile()->setText(path("keys/new.uky"));
            dialog->edtUsername()->setText(kNewUser);
            dialog->edtPassword()->setText(QStringLiteral("not the password at all"));
        });
        const QByteArray untouched = ReadFile(path("tree/one.txt.dvx"));
        s->action("pmitmReencrypt")->setEnabled(true);
        s->action("pmitmReencrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(Told().size(), 1);
        QCOMPARE(ReadFile(path("tree/one.txt.dvx")), untouched);
    }

    // Stop after the 40th of 120 files: every file decrypts, with the old
    // key or the new one, to what it was; nothing else is left; the next run
    // finishes the rest.
    void stopLeavesEveryFileWithTheOldOrTheNewKey() {
        constexpr int kFiles = 120;
        constexpr uint64_t kStopAfter = 40;
        QMap<QString, QByteArray> plain;
        for (int i = 0; i < kFiles; ++i)
            plain.insert(QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "content " + QByteArray::number(i));
        qel::CryptoModule newKey(false);
        QVERIFY(MakeKeyFile(path("keys/new.uky"), newKey));
        auto s = Start(path("tree"));
        QVERIFY(s);
        EncryptTree(s->keys.key, plain);
        QVERIFY(Relisted(*s));
        Started* started = s.get();
        QString caption;
        BatchJob::SetFileDoneHookForTesting([&, started](BatchJob&, uint64_t done) {
            if (done != kStopAfter) return;
            QMetaObject::invokeMethod(
                started->window.get(),
                [&, started] {
                    TfrmProgress* progress = started->browser->progressWindow()->progress();
                    caption = progress->windowTitle();
                    progress->btnStop()->click();
                },
                Qt::BlockingQueuedConnection);
        });
        const auto noHook = qScopeGuard([] { BatchJob::SetFileDoneHookForTesting({}); });

        QueueAnswer(2, path("keys/new.uky"));
        s->action("mitmReencrypt")->trigger();
        QVERIFY(s->browser->batchCommands()->busy());
        QVERIFY(!s->action("mitmReencrypt")->isEnabled());
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(Told(), QStringList());
        QCOMPARE(caption, QStringLiteral("Re-encrypt Files"));

        QStringList files = FilesUnder(path("tree"));
        QCOMPARE(files.size(), kFiles);
        const QMap<QString, QByteArray> withOld = Opened(s->keys.key, files), withNew = Opened(newKey, files);
        QCOMPARE(withNew.size(), int(kStopAfter));
        QCOMPARE(withOld.size() + withNew.size(), kFiles);
        QMap<QString, QByteArray> all = withOld;
        all.insert(withNew);
        QCOMPARE(all, plain);

        BatchJob::SetFileDoneHookForTesting({});
        QueueAnswer(2, path("keys/new.uky"));
        s->action("mitmReencrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(Told(), QStringList());
        files = FilesUnder(path("tree"));
        QCOMPARE(Opened(newKey, files), plain);
        for (const QString& f : files)
            QCOMPARE(FormatOf(path("tree/") + f), 2u);
        QVERIFY(s->window->statusBar()->currentMessage().startsWith(
            QStringLiteral("%1 file(s) re-encrypted, %2 already done").arg(kFiles - kStopAfter).arg(kStopAfter)));
    }
};

QTEST_MAIN(ReencryptCommandTest)
#include "test_ReencryptCommand.moc"
