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
#include <QComboBox>
#include <QFontMetrics>
#include <QApplication>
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
                // The hint says how long the saved key lasts, and how to end it.
                const QString hint = d->findChild<QCheckBox*>("chkSSO")->toolTip();
                QVERIFY2(hint.contains(QStringLiteral("until the computer restarts")) &&
                             hint.contains(QStringLiteral("Forget Single Sign-on")),
                         qPrintable(hint));
                d->findChild<QCheckBox*>("chkSSO")->setChecked(true);
                Type(d, "edtPIN", QStringLiteral("2468"));
            });
            s->action("mitmLoadKey")->trigger();
            QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
            QVERIFY(s->key().keyLoaded());
            QCOMPARE(Fingerprint(s->key().loadedKey()), fileKey);
            // The panel names the card, not a key file the card has nothing to do with.
            QCOMPARE(s->panel(), QStringLiteral("Loaded Key: Pellcard"));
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

    // Create Key on an empty card says what it did and loads the new key,
    // and Update Key on the card says so too. Import Key of another key file
    // onto that card then asks first, with No as the default, and keeps the
    // card's key unless the user says Yes; a success empties the secret
    // fields, so that the next action does not add to them.
    void importAsksBeforeReplacingTheKeyOnTheCard() {
        const QString other = path("other.uky");
        {
            const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(kUser)), p = qel::Utf16Bytes(qel::Chars(kPassword));
            qel::KeyFile file;
            qel::CryptoModule scratch(false);
            QVERIFY(file.CreateKey(other, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), scratch));
        }
        VirtualCard card;
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
        insert(card);
        auto s = StartWindow<Started>(path("start"), m_ini);
        QVERIFY(s);

        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            d->findChild<QTabWidget*>("pgRegisterUser")->setCurrentWidget(d->findChild<QWidget*>("tsOrv"));
            Type(d, "edtPin", QStringLiteral("2468"));
            Type(d, "edtConfPin", QStringLiteral("2468"));
        });
        s->action("mitmCreateKey")->trigger();
        QCOMPARE(ShownTexts().size(), 2);
        QVERIFY2(ShownTexts().at(1).startsWith(QStringLiteral("Keep Your Key Safe|A new key was written to the "
                                                              "card and is now the loaded key.")),
                 qPrintable(ShownTexts().join(u'\n')));
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("Loaded Key: Pellcard"));
        const QByteArray cardKey = Fingerprint(s->key().loadedKey());

        DialogSeam::reset();
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            d->findChild<QTabWidget*>("pgUpdate")->setCurrentWidget(d->findChild<QWidget*>("tsOrv"));
            Type(d, "edtOldCardPswd", QStringLiteral("2468"));
            Type(d, "edtNewCardPswd", QStringLiteral("1357"));
            Type(d, "edtConfCardPswd", QStringLiteral("1357"));
        });
        s->action("mitmUpdateKey")->trigger();
        QCOMPARE(ShownTexts(), (QStringList{"Update Key|", "Update Key|The key on the card is now protected by "
                                                           "the new passcode."}));
        const QByteArray record = card.userBytes(0, 58);

        DialogSeam::reset();
        DialogSeam::queueDialog(QDialog::Accepted);
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            Type(d, "edtImportPIN", QStringLiteral("1357"));
            Type(d, "edtImportUsername", kUser);
            Type(d, "edtImportPassword", kPassword);
            Type(d, "edtImportKeyFile", other);
            Click(d, "btnImport"); // Enter at the question: No
            QCOMPARE(card.userBytes(0, 58), record);
            QCOMPARE(d->findChild<QLineEdit*>("edtImportPIN")->text(), QStringLiteral("1357"));
            DialogSeam::queueAnswer(QMessageBox::Yes);
            Click(d, "btnImport");
            for (const char* name : {"edtImportPIN", "edtImportPassword"})
                QVERIFY2(d->findChild<QLineEdit*>(QLatin1String(name))->text().isEmpty(), name);
        });
        s->action("mitmSmartCardUtils")->trigger();
        const QString question = QStringLiteral("Key Exists|The card already contains an encryption key.  Do you "
                                                "want to overwrite it?\n\nNote: overwriting the key will destroy "
                                                "any data files you have encrypted with the old key.");
        QCOMPARE(ShownTexts(), (QStringList{"Select Card Type|", "Card Utilities|", question, question,
                                            "Import Key|Encryption key imported to Smart Card."}));
        QCOMPARE(DialogSeam::shown().at(2).defaultButton, QMessageBox::No);
        auto c = qel::CreateCard(qel::CardType::Pellcard);
        c->Open(u"1357", false);
        c->ReadCardKey();
        qel::CryptoModule onCard(false);
        QVERIFY(onCard.SetCipherKey(c->PseudoBio.data(), 32));
        QCOMPARE(Fingerprint(onCard), FileKey(other, kUser, kPassword));
        QVERIFY(Fingerprint(onCard) != cardKey);
        c.reset();
        remove(card);
    }

    // Copy Key with the source card left in the reader is refused and
    // writes nothing, whether the card tells who it is or only its record
    // gives it away; a wrong source passcode reads as in the other
    // commands; the target passcode is typed twice. With a second reader
    // the copy goes from one reader to the other in one step.
    void copyKeyRefusesTheSourceCardAsTarget() {
        VirtualCard card;
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
        card.openAccessRegisters();
        insert(card, 0);
        {
            auto c = qel::CreateCard(qel::CardType::Pellcard);
            c->Open(u"src", false);
            c->PseudoBio.assign(32, 0x3C);
            c->WriteCardKey();
        }
        const int written = card.userWrites;
        VirtualCard target;
        target.passwords[7] = {0xA1, 0xB2, 0xC3};
        target.setIdentity(2);

        auto s = StartWindow<Started>(path("start"), m_ini);
        QVERIFY(s);
        QStringList readers;
        DialogSeam::queueDialog(QDialog::Accepted);
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QTabWidget*>("pgMain")->setCurrentWidget(d->findChild<QWidget*>("tsCopyKey"));
            auto* sourceReader = d->findChild<QComboBox*>("cboCopySourceReader");
            auto* targetReader = d->findChild<QComboBox*>("cboCopyTargetReader");
            QVERIFY(sourceReader && targetReader);
            QVERIFY(targetReader->isVisibleTo(d));
            for (int i = 0; i < targetReader->count(); ++i)
                readers << targetReader->itemText(i);
            QCOMPARE(sourceReader->currentText(), m_stack.readerName(0));
            QCOMPARE(targetReader->currentText(), m_stack.readerName(0));

            Type(d, "edtCopyKeyCard1PIN", QStringLiteral("wrong"));
            Type(d, "edtCopyKeyCard2PIN", QStringLiteral("dst"));
            Type(d, "edtCopyKeyConfCard2PIN", QStringLiteral("dst"));
            DialogSeam::queueAnswer(QMessageBox::Ok);
            Click(d, "btnCopyKey");
            Type(d, "edtCopyKeyCard1PIN", QStringLiteral("src"));
            Type(d, "edtCopyKeyConfCard2PIN", QStringLiteral("dts"));
            Click(d, "btnCopyKey");
            Type(d, "edtCopyKeyConfCard2PIN", QStringLiteral("dst"));
            // Cancel at either question ends the command, nothing written.
            DialogSeam::queueAnswer(QMessageBox::Cancel);
            Click(d, "btnCopyKey");
            DialogSeam::queueAnswer(QMessageBox::Ok);
            DialogSeam::queueAnswer(QMessageBox::Cancel);
            Click(d, "btnCopyKey");
            QCOMPARE(card.userWrites, written);
            // OK at both questions without changing cards: first a card
            // without an identity, then one that has it.
            for (int round = 0; round < 2; ++round) {
                if (round == 1) card.setIdentity(1);
                DialogSeam::queueAnswer(QMessageBox::Ok);
                DialogSeam::queueAnswer(QMessageBox::Ok);
                Click(d, "btnCopyKey");
                QCOMPARE(card.userWrites, written);
            }
            // The target card in the second reader.
            insert(target, 1);
            targetReader->setCurrentIndex(targetReader->findText(m_stack.readerName(1)));
            DialogSeam::queueAnswer(QMessageBox::Ok);
            Click(d, "btnCopyKey");
            for (const char* name : {"edtCopyKeyCard1PIN", "edtCopyKeyCard2PIN", "edtCopyKeyConfCard2PIN"})
                QVERIFY2(d->findChild<QLineEdit*>(QLatin1String(name))->text().isEmpty(), name);
        });
        s->action("mitmSmartCardUtils")->trigger();
        QVERIFY2(readers.contains(m_stack.readerName(0)) && readers.contains(m_stack.readerName(1)),
                 qPrintable(readers.join(u',')));
        const QString source = QStringLiteral("Copy Key|Please insert the source Smart Card and click 'OK'.");
        const QString swap = QStringLiteral("Copy Key|Please insert the target Smart Card and click 'OK'.");
        const QString app = QCoreApplication::applicationName();
        QCOMPARE(ShownTexts().mid(2),
                 (QStringList{
                     source,
                     "Card Utilities|The key could not be unlocked with the supplied credentials.",
                     app + "|The passcodes do not match.",
                     source,
                     source,
                     swap,
                     source,
                     swap,
                     "Copy Key|The card in the reader holds exactly the key record of the source card: it is the "
                     "source card, or a copy of it. Nothing was written. Insert the target Smart Card and click "
                     "'Copy' again.",
                     source,
                     swap,
                     "Copy Key|The card in the reader is the source card. Nothing was written. Insert the target "
                     "Smart Card and click 'Copy' again.",
                     "Copy Key|Please insert the source Smart Card into '" + m_stack.readerName(0) +
                         "' and the target Smart Card into '" + m_stack.readerName(1) + "', and click 'OK'.",
                     "Copy Key|Key information copied.",
                 }));
        // The source still opens with its own passcode; the target holds the
        // key under the new one.
        auto c = qel::CreateCard(qel::CardType::Pellcard);
        c->Open(u"src", false);
        c->ReadCardKey();
        QCOMPARE(c->PseudoBio, qel::SecureBytes(32, 0x3C));
        c.reset();
        remove(card, 0);
        qel::CardConfig().readerOverride = m_stack.readerName(1);
        c = qel::CreateCard(qel::CardType::Pellcard);
        c->Open(u"dst", false);
        c->ReadCardKey();
        QCOMPARE(c->PseudoBio, qel::SecureBytes(32, 0x3C));
        c.reset();
        qel::CardConfig().readerOverride.clear();
        remove(target, 1);
    }

    // The card dialogs are wide enough for their whole title.
    void cardDialogTitlesAreNotCut() {
        auto s = StartWindow<Started>(path("start"), m_ini);
        QVERIFY(s);
        QStringList checked;
        const auto fits = [&](QDialog* d) {
            d->show();
            QCoreApplication::processEvents();
            // The title bar's font, and room for its icon and buttons.
            const int needed =
                QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(d->windowTitle()) + 150;
            QVERIFY2(d->width() >= needed, qPrintable(d->windowTitle() + ": " + QString::number(d->width()) + " < " +
                                                      QString::number(needed)));
            checked << d->windowTitle();
        };
        DialogSeam::queueDialog(QDialog::Accepted, fits);
        DialogSeam::queueDialog(QDialog::Accepted, fits);
        s->action("mitmSmartCardUtils")->trigger();
        QCOMPARE(checked, (QStringList{"Select Card Type", "Card Utilities"}));
    }
};

QTEST_MAIN(CardUtilitiesTest)
#include "test_CardUtilities.moc"
