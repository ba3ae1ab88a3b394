// Cards in the real window, over the real pcsc-lite stack with a virtual
// card: Card Utilities (card type, Import, Export, Copy), the Load Key
// dialog's card page with "Save credentials", and single sign-on across two
// runs of the window through the real kernel keyring and Secret Service.

#include "BrowserTestSupport.h"
#include "PcscTestStack.h"
#include "VirtualCard.h"

#include "gui/keys/LoadedKey.h"
#include "gui/keys/TfrmKeyDialog.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"
#include "cards/CardFactory.h"
#include "cards/CardSettings.h"
#include "keys/KeyFile.h"
#include "platform/KernelKeyringStore.h"
#include "keys/SecureLogonRecord.h"

#include <qel/CryptoModule.h>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace browsertest;

namespace {

const QString kUser = QStringLiteral("cardholder");
const QString kPassword = QStringLiteral("a password of hers");

struct Started : StartedWindow {
    LoadedKey& key() const { return *browser->loadedKey(); }
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
    QString panel() const { return window->findChild<QLabel*>("pnlLoadedKey")->text(); }
};

QByteArray Fingerprint(qel::CryptoModule& key) {
    uint8_t in[16] = {}, out[16] = {};
    if (!key.EncryptRaw(in, sizeof in, out)) return {};
    return QByteArray(reinterpret_cast<char*>(out), sizeof out);
}

QByteArray FileKey(const QString& path, const QString& user, const QString& password) {
    qel::KeyFile file;
    qel::CryptoModule key(false);
    if (!file.OpenKey(path, qel::Chars(user), qel::Chars(password), key)) return {};
    return Fingerprint(key);
}

void Type(QWidget* dialog, const char* name, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(QLatin1String(name));
    QVERIFY2(edit, name);
    edit->setText(text);
}

void Click(QWidget* dialog, const char* name) {
    auto* button = dialog->findChild<QPushButton*>(QLatin1String(name));
    QVERIFY2(button, name);
    button->click();
}

// Saves a picture of a dialog when DVX_SHOTS names a folder.
void Shot(QWidget* dialog, const char* name) {
    const QString folder = qEnvironmentVariable("DVX_SHOTS");
    if (folder.isEmpty()) return;
    dialog->show();
    dialog->adjustSize();
    QCoreApplication::processEvents();
    dialog->grab().save(folder + u'/' + QLatin1String(name) + QStringLiteral(".png"));
}

} // namespace

class CardUtilitiesTest : public QObject {
    Q_OBJECT

    PcscTestStack m_stack;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_ini;

    QString path(const QString& name) const { return m_dir->filePath(name); }

    void insert(VirtualCard& card, int reader = 0) {
        QVERIFY(card.insert(m_stack.port(reader)));
        QVERIFY(m_stack.waitForCard(reader, true));
    }
    void remove(VirtualCard& card, int reader = 0) {
        card.remove();
        QVERIFY(m_stack.waitForCard(reader, false));
    }
    void clearSingleSignOn() {
        qel::KernelKeyringStore keyring;
        const QString user = qel::SecureLogonRecord::CurrentUserName();
        for (const char* value : {"U5", "FEK", "KeyMask", "UserKey", "Password"})
            keyring.Remove(user, QString::fromLatin1(value));
    }

private slots:
    void initTestCase() {
        QString why;
        QVERIFY2(m_stack.start(why), qPrintable(why));
        TfrmKeyDialog::setRetryPause([](QWidget*, int) {});
    }

    void init() {
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(path("start")));
        m_ini = "PellcardConfigPasswords=111111,A1B2C3\nPellcardRFReader=" + m_stack.readerName(1).toUtf8() + "\n";
        clearSingleSignOn();
    }

    void cleanup() { clearSingleSignOn(); }

    // The round a new user makes: import a key file onto the card, load the
    // key from the card saving the credentials, end the program, start it
    // again and have the key without card or passcode; export the key into a
    // new key file that holds the same key.
    void importLoadWithSingleSignOnAndExport() {
        const QString keyFile = path("mine.uky");
        {
            const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(kUser)), p = qel::Utf16Bytes(qel::Chars(kPassword));
            qel::KeyFile file;
            qel::CryptoModule scratch(false);
            QVERIFY(file.CreateKey(keyFile, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), scratch));
        }
        const QByteArray fileKey = FileKey(keyFile, kUser, kPassword);
        VirtualCard card;
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
        insert(card);

        const QString exported = path("exported.uky");
        {
            auto s = StartWindow<Started>(path("start"), m_ini);
            QVERIFY(s);
            QVERIFY(s->action("mitmSmartCardUtils")->isEnabled());
            DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
                QCOMPARE(d->windowTitle(), QStringLiteral("Select Card Type"));
                QVERIFY(d->findChild<QRadioButton*>("rbPellcard")->isChecked());
                Shot(d, "card-type");
            });
            DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
                auto* pages = d->findChild<QTabWidget*>("pgMain");
                Shot(d, "card-utilities-import");
                Type(d, "edtImportUsername", kUser);
                Type(d, "edtImportPassword", kPassword);
                Type(d, "edtImportKeyFile", keyFile);
                Click(d, "btnImport");
                Type(d, "edtImportPIN", QStringLiteral("2468"));
                Click(d, "btnImport");

                pages->setCurrentWidget(d->findChild<QWidget*>("tsExportKey"));
                Shot(d, "card-utilities-export");
                Type(d, "edtExportPIN", QStringLiteral("2468"));
                Type(d, "edtExportUsername", QStringLiteral("someone else"));
                Type(d, "edtExportPassword", QStringLiteral("her other password"));
                Type(d, "edtConfExportPassword", QStringLiteral("her other password"));
                Type(d, "edtExportKeyFile", keyFile);
                Click(d, "btnExport");
                Type(d, "edtExportPIN", QStringLiteral("1357"));
                Type(d, "edtExportKeyFile", exported);
                Click(d, "btnExport");
                Type(d, "edtExportPIN", QStringLiteral("2468"));
                Click(d, "btnExport");

                pages->setCurrentWidget(d->findChild<QWidget*>("tsCopyKey"));
                Shot(d, "card-utilities-copy");
            });
            s->action("mitmSmartCardUtils")->trigger();
            const QString app = QCoreApplication::applicationName();
            QCOMPARE(ShownTexts(), (QStringList{
                                       "Select Card Type|",
                                       "Card Utilities|",
                                       app + "|Please enter 'Card Passcode'",
                                       "Import Key|Encryption key imported to Smart Card.",
                                       app + "|You may only export your encryption key to a new key file.",
                                       "Card Utilities|The key could not be unlocked with the supplied credentials.",
                                       "Export Key|Encryption key exported to key file.",
                                   }));
            QCOMPARE(FileKey(exported, QStringLiteral("someone else"), QStringLiteral("her other password")), fileKey);

            // Load Key from the card, saving the credentials.
            DialogSeam::reset();
            DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
                d->findChild<QTabWidget*>("pgLogin")->setCurrentWidget(d->findChild<QWidget*>("tsOrv"));
                d->findChild<QCheckBox*>("chkSSO")->setChecked(true);
                Type(d, "edtPIN", QStringLiteral("2468"));
            });
            s->action("mitmLoadKey")->trigger();
            QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
            QVERIFY(s->key().keyLoaded());
            QCOMPARE(Fingerprint(s->key().loadedKey()), fileKey);
        }
        remove(card);

        // The next run finds the key without card or passcode.
        DialogSeam::reset();
        {
            auto s = StartWindow<Started>(path("start"), m_ini);
            QVERIFY(s);
            s->action("mitmLoadKey")->trigger();
            QCOMPARE(ShownTexts(), QStringList());
            QVERIFY(s->key().keyLoaded());
            QCOMPARE(s->panel(), QStringLiteral("Single Sign-on"));
            QCOMPARE(Fingerprint(s->key().loadedKey()), fileKey);
        }

        // Without the keyring entry (as after a restart) the dialog asks.
        clearSingleSignOn();
        {
            auto s = StartWindow<Started>(path("start"), m_ini);
            QVERIFY(s);
            s->action("mitmLoadKey")->trigger();
            QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
            QVERIFY(!s->key().keyLoaded());
        }
    }

    // A card that stops answering: the window goes on painting and running
    // its timers while the exchange waits, and then says what happened, for
    // Card Utilities and for the Load Key dialog's card page alike.
    void aSilentCardLeavesTheWindowRunning() {
        VirtualCard card;
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
        card.silentAfter = 0;
        insert(card);
        auto s = StartWindow<Started>(path("start"), m_ini);
        QVERIFY(s);
        qel::CardConfig().exchangeDeadlineMs = 1500;
        // Ticks of the window's own loop while a card is being waited for.
        int ticksWhileWaiting = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] {
            if (!ShownTexts().join(u'\n').contains(QStringLiteral("did not answer"))) ++ticksWhileWaiting;
        });
        ticker.start(100);

        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog*) {});
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QTabWidget*>("pgMain")->setCurrentWidget(d->findChild<QWidget*>("tsExportKey"));
            Type(d, "edtExportPIN", QStringLiteral("2468"));
            Type(d, "edtExportUsername", kUser);
            Type(d, "edtExportPassword", kPassword);
            Type(d, "edtConfExportPassword", kPassword);
            Type(d, "edtExportKeyFile", path("never.uky"));
            ticksWhileWaiting = 0;
            Click(d, "btnExport");
            QVERIFY2(ticksWhileWaiting >= 3, qPrintable(QString::number(ticksWhileWaiting)));
        });
        s->action("mitmSmartCardUtils")->trigger();
        QVERIFY2(ShownTexts().last().contains(QStringLiteral("The card did not answer within 2 seconds")),
                 qPrintable(ShownTexts().join(u'\n')));
        QVERIFY(!QFileInfo::exists(path("never.uky")));

        // The card is taken out and put in again, still silent.
        remove(card);
        insert(card);
        DialogSeam::reset();
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QTabWidget*>("pgLogin")->setCurrentWidget(d->findChild<QWidget*>("tsOrv"));
            Type(d, "edtPIN", QStringLiteral("2468"));
        });
        ticksWhileWaiting = 0;
        s->action("mitmLoadKey")->trigger();
        QVERIFY2(ticksWhileWaiting >= 3, qPrintable(QString::number(ticksWhileWaiting)));
        QVERIFY2(ShownTexts().join(u'\n').contains(QStringLiteral("The card did not answer within 2 seconds")),
                 qPrintable(ShownTexts().join(u'\n')));
        QVERIFY(!s->key().keyLoaded());
        ticker.stop();
        remove(card);
        qel::CardConfig().exchangeDeadlineMs = qel::CardSettings{}.exchangeDeadlineMs;
    }

    // Copy with the same card left in the reader rewrites its record under
    // the target passcode; a wrong source passcode writes nothing, and
    // Cancel at either question ends the action.
    void copyKeyRewritesTheCardUnderTheTargetPasscode() {
        VirtualCard card;
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
        card.openAccessRegisters();
        insert(card);
        {
            auto c = qel::CreateCard(qel::CardType::Pellcard);
            c->Open(u"src", false);
            c->PseudoBio.assign(32, 0x3C);
            c->WriteCardKey();
        }
        const int written = card.userWrites;

        auto s = StartWindow<Started>(path("start"), m_ini);
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted);
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QTabWidget*>("pgMain")->setCurrentWidget(d->findChild<QWidget*>("tsCopyKey"));
            Type(d, "edtCopyKeyCard1PIN", QStringLiteral("wrong"));
            Type(d, "edtCopyKeyCard2PIN", QStringLiteral("dst"));
            DialogSeam::queueAnswer(QMessageBox::Ok);
            Click(d, "btnCopyKey");
            QCOMPARE(card.userWrites, written);

            Type(d, "edtCopyKeyCard1PIN", QStringLiteral("src"));
            DialogSeam::queueAnswer(QMessageBox::Ok);
            DialogSeam::queueAnswer(QMessageBox::Cancel);
            Click(d, "btnCopyKey");
            QCOMPARE(card.userWrites, written);

            DialogSeam::queueAnswer(QMessageBox::Ok);
            DialogSeam::queueAnswer(QMessageBox::Ok);
            Click(d, "btnCopyKey");
        });
        s->action("mitmSmartCardUtils")->trigger();
        const QStringList shown = ShownTexts();
        QVERIFY2(shown.size() == 9, qPrintable(shown.join(u'\n')));
        const QString source = QStringLiteral("Copy Key|Please insert the source Smart Card and click 'OK'.");
        const QString target = QStringLiteral("Copy Key|Please insert the target Smart Card and click 'OK'.");
        QCOMPARE(shown.at(2), source);
        QVERIFY2(shown.at(3).contains(QStringLiteral("Decrypt failed")), qPrintable(shown.at(3)));
        QCOMPARE(shown.mid(4, 5), (QStringList{source, target, source, target,
                                               QStringLiteral("Copy Key|Key information copied.")}));
        auto c = qel::CreateCard(qel::CardType::Pellcard);
        c->Open(u"dst", false);
        c->ReadCardKey();
        QCOMPARE(c->PseudoBio, qel::SecureBytes(32, 0x3C));
        c.reset();
        remove(card);
    }
};

QTEST_MAIN(CardUtilitiesTest)
#include "test_CardUtilities.moc"
