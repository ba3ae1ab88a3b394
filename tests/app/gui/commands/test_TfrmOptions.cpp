// The Options dialog over a settings object of its own: what OK copies
// into the settings, what Cancel and a refused OK leave alone, the saved
// cloud password question, and what the window does after OK.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"
#include "ReversingProtection.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmOptions.h"
#include "core/QelException.h"
#include "platform/DataProtection.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <climits>

using namespace browsertest;

namespace {


// Every setting the dialog edits, by key name, as text.
QMap<QString, QString> Snapshot(const qel::CofferConfig& c) {
    // Booleans become "1" or "0" so they compare as text with the values the test rows give
    // SetControl.
    const auto b = [](bool v) { return QString::number(v ? 1 : 0); };
    // Keys are the names the test rows use in their key column, so the maps taken before and after
    // OK can be compared entry by entry.
    return {
        {"SaveSettingsOnExit", b(c.saveSettingsOnExit)},
        {"ShowHiddenFiles", b(c.showHiddenFiles)},
        {"ShowSystemFiles", b(c.showSystemFiles)},
        {"ShowTemporaryFiles", b(c.showTemporaryFiles)},
        {"StartDirectory", c.startDirectory},
        {"AutoStart", b(c.autoStart)},
        {"AutoUpdate", b(c.autoUpdate)},
        {"DeletionMode", QString::number(c.deletionMode)},
        {"ShredMode", QString::number(c.shredMode)},
        {"EncryptSubfolders", b(c.encryptSubfolders)},
        {"DecryptSubfolders", b(c.decryptSubfolders)},
        {"KeyTimeout", QString::number(c.keyTimeout)},
        {"EncryptFileName", b(c.encryptFileName)},
        {"FileFormat", QString::number(c.fileFormat)},
        {"UnloadKeyOnLock", b(c.unloadKeyOnLock)},
        {"AutoDecryptDownloads", b(c.autoDecryptDownloads)},
        {"SaveGDataPassword", b(c.saveGDataPassword)},
        {"GDataServiceURL", c.gDataServiceURL},
        {"ServerIP", c.serverIP},
        {"ServerPort", c.serverPort},
        {"KeyServerCertSHA256", c.keyServerCertSHA256},
        {"FontName", c.fontName},
        {"FontSize", QString::number(c.fontSize)},
        {"FontColor", QString::number(c.fontColor)},
    };
}

// Sets a control as the user would leave it: a check box checked or not,
// the n-th item of a radio group, the text of an edit box, a font chosen.
void SetControl(QDialog* dialog, const QString& name, const QString& value) {
    // The control's kind is found by trying each widget type in turn under the one object name; a
    // check box is checked only for "1".
    if (auto* check = dialog->findChild<QCheckBox*>(name)) {
        check->setChecked(value == "1");
    } else if (auto* group = dialog->findChild<QGroupBox*>(name)) {
        // A group box is a radio group: value is the index of the radio button among its
        // descendants, in findChildren order.
        group->findChildren<QRadioButton*>().at(value.toInt())->setChecked(true);
    } else if (auto* edit = dialog->findChild<QLineEdit*>(name)) {
        edit->setText(value);
    } else if (name == "btnFont") {
        // value is "family,size": a family followed by ",14" gives that family at 14 points; the
        // font is queued before the click so the font chooser returns it.
        QFont font(value.section(',', 0, 0));
        font.setPointSize(value.section(',', 1, 1).toInt());
        DialogSeam::queueFont(font);
        dialog->findChild<QPushButton*>("btnFont")->click();
    } else {
        // QFAIL returns from this helper only; the failure is recorded and the calling test goes
        // on to its own checks.
        QFAIL(qPrintable("no control " + name));
    }
}

// One running main window and what it depends on. The members are built in declaration order, so
// config gets the protection object's address, and destroyed in reverse, so the window goes before
// the config it was given.
struct Started {
    ReversingProtection protection;
    std::unique_ptr<qel::CofferConfig> config = std::make_unique<qel::CofferConfig>(&protection);
    FakeKeyService keys;
    std::unique_ptr<TfrmCoffer> window;
    // Raw pointer; Started never deletes it.
    FileBrowser* browser = nullptr;
};

} // namespace

class TfrmOptionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Shared by every config object the tests build.
    ReversingProtection m_protection;

private slots:
    void init() {
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Each test starts from a config file holding only an empty [Config] section.
        WriteFile(ConfigPath(), "[Config]\n");
    }

    void showsTheSettingsAndTheLinuxTexts() {
        qel::CofferConfig config(&m_protection);
        config.keyTimeout = 15;
        config.deletionMode = 0;
        config.startDirectory = "/srv/data";
        config.gDataServiceURL = "https://dav.example.org/";
        config.encryptFileName = true;
        config.serverIP = "tls://keys.example.org";
        config.serverPort = "7390";
        config.keyServerCertSHA256 = "26:95:51";
        // The second argument is an empty function; only the auto-encrypt-folders test passes a
        // real one.
        TfrmOptions dialog(config, {});
        QCOMPARE(dialog.findChild<QLineEdit*>("edtKeyServerAddress")->text(), QStringLiteral("tls://keys.example.org"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtKeyServerPort")->text(), QStringLiteral("7390"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtKeyServerCertSHA256")->text(), QStringLiteral("26:95:51"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Options"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtKeyTimeout")->text(), QStringLiteral("15"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtKeyTimeout")->toolTip(),
                 QStringLiteral("Enter zero to disable key timeout"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtStartDir")->text(), QStringLiteral("/srv/data"));
        QCOMPARE(dialog.findChild<QLineEdit*>("edtServerAddress")->text(), QStringLiteral("https://dav.example.org/"));
        QVERIFY(dialog.findChild<QCheckBox*>("chkEncryptFileName")->isChecked());
        QVERIFY(dialog.findChild<QRadioButton*>("rgDeletionMode0")->isChecked());
        QCOMPARE(dialog.findChild<QRadioButton*>("rgDeletionMode0")->text(),
                 QStringLiteral("Use standard file deletion"));
        QCOMPARE(dialog.findChild<QCheckBox*>("chkAutoStart")->text(),
                 QStringLiteral("Automatically start Drovanix when you log in"));
        QCOMPARE(dialog.findChild<QCheckBox*>("chkUnloadKeyOnLock")->text(),
                 QStringLiteral("Unload the key when the session locks"));
        auto* pages = dialog.findChild<QTabWidget*>("pcOptions");
        QStringList captions;
        for (int i = 0; i < pages->count(); ++i)
            captions.append(pages->tabText(i));
        // The five pages in order; the key server and encryption tests below rely on their object
        // names to see which page is brought to the front.
        QCOMPARE(captions, (QStringList{"General", "Deletion", "Encryption", "Google Docs", "Key Server"}));
        // Only digits can be typed into the timeout.
        QLineEdit* timeout = dialog.findChild<QLineEdit*>("edtKeyTimeout");
        timeout->clear();
        // The minus sign and the letter are refused by the edit's input check, so only the digits
        // 1 and 2 remain.
        QTest::keyClicks(timeout, "-1a2");
        QCOMPARE(timeout->text(), QStringLiteral("12"));
    }

    void okCopiesEachControlIntoItsSettingAndNoOther_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // Each value is the opposite of the default, so a control that is
        // not copied, or copied into another setting, shows.
        const struct {
            const char* control;
            const char* value;
            const char* key;
            const char* expected;
        } rows[] = {
            {"chkSaveSettingsOnExit", "0", "SaveSettingsOnExit", "0"},
            {"chkShowHidden", "0", "ShowHiddenFiles", "0"},
            {"chkShowSystem", "0", "ShowSystemFiles", "0"},
            {"chkShowTemporary", "0", "ShowTemporaryFiles", "0"},
            {"edtStartDir", "/no such folder/yet", "StartDirectory", "/no such folder/yet"},
            {"chkAutoStart", "0", "AutoStart", "0"},
            {"chkAutoUpdate", "0", "AutoUpdate", "0"},
            {"rgDeletionMode", "0", "DeletionMode", "0"},
            {"rgShredMode", "0", "ShredMode", "0"},
            {"chkEncryptSubfolders", "0", "EncryptSubfolders", "0"},
            {"chkDecryptSubfolders", "0", "DecryptSubfolders", "0"},
            {"edtKeyTimeout", "45", "KeyTimeout", "45"},
            {"chkEncryptFileName", "1", "EncryptFileName", "1"},
            {"rgFileFormat", "1", "FileFormat", "2"},
            {"chkUnloadKeyOnLock", "0", "UnloadKeyOnLock", "0"},
            {"chkAutoDecryptDownloads", "0", "AutoDecryptDownloads", "0"},
            {"chkSaveGDataPassword", "1", "SaveGDataPassword", "1"},
            {"edtServerAddress", " https://dav.example.org/files/me/ ", "GDataServiceURL",
             "https://dav.example.org/files/me/"},
            {"edtKeyServerAddress", " tls://keys.example.org ", "ServerIP", "tls://keys.example.org"},
            {"edtKeyServerPort", "7390", "ServerPort", "7390"},
            {"edtKeyServerCertSHA256", " ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89 ",
             "KeyServerCertSHA256", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"},
            {"btnFont", "DejaVu Serif,14", "FontName", "DejaVu Serif"},
            {"btnFont", "DejaVu Serif,14", "FontSize", "14"},
        };
        // Each row becomes one case named by control and key. The font rows share one control but
        // check FontName and FontSize separately. In the file format row the second radio button,
        // index 1, stores format 2, so the stored number is not the button index. The address,
        // server and fingerprint edits are trimmed on OK, and the fingerprint is also upper-cased.
        for (const auto& r : rows)
            QTest::addRow("%s %s", r.control, r.key) << r.control << r.value << r.key << r.expected;
    }

    void okCopiesEachControlIntoItsSettingAndNoOther() {
        QFETCH(QString, control);
        QFETCH(QString, value);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        qel::CofferConfig config(&m_protection);
        QMap<QString, QString> before = Snapshot(config);
        // Guards the row itself: if the default already equalled the expected value, a control
        // that is ignored could not be told from one that is copied.
        QVERIFY(before.value(key) != expected);
        TfrmOptions dialog(config, {});
        // execDialog runs the callback on the open dialog, which sets this one control, and then
        // returns the queued result, so the dialog's OK path runs.
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) { SetControl(d, control, value); });
        QCOMPARE(DialogSeam::execDialog(&dialog), int(QDialog::Accepted));
        QMap<QString, QString> after = Snapshot(config);
        QCOMPARE(after.value(key), expected);
        // The font dialog keeps the colour as it was.
        if (control == "btnFont") {
            // A font choice sets both name and size, so the other key is dropped from both maps as
            // well; FontColor stays in the comparison and must be unchanged.
            after.remove(key == "FontName" ? "FontSize" : "FontName");
            before.remove(key == "FontName" ? "FontSize" : "FontName");
        }
        after.remove(key);
        before.remove(key);
        // Every other setting must be exactly as it was.
        QCOMPARE(after, before);
        // A shown text mentions Font once for the font rows and never for the others.
        QCOMPARE(ShownTexts().filter("Font").size(), control == "btnFont" ? 1 : 0);
    }

    void cancelChangesNothingEvenAChosenFontOrARefusedOk() {
        qel::CofferConfig config(&m_protection);
        config.fontName = "DejaVu Sans";
        config.fontSize = 10;
        const QMap<QString, QString> before = Snapshot(config);
        TfrmOptions dialog(config, {});
        DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
            // Every check box is flipped from whatever state it had, so any one copied on Cancel
            // would show in the snapshot.
            for (QCheckBox* check : d->findChildren<QCheckBox*>())
                check->setChecked(!check->isChecked());
            SetControl(d, "rgDeletionMode", "0");
            SetControl(d, "rgShredMode", "0");
            SetControl(d, "edtStartDir", "/elsewhere");
            SetControl(d, "edtServerAddress", "https://other.example.org/");
            // The chosen font differs in both family and size from the preset one, so a copied
            // font would show.
            SetControl(d, "btnFont", "DejaVu Serif,20");
            // An OK that the check refuses changes nothing either.
            SetControl(d, "edtKeyTimeout", "-3");
            // With the timeout at -3 this accept is refused, and execDialog still returns the
            // queued Rejected.
            d->accept();
        });
        QCOMPARE(DialogSeam::execDialog(&dialog), int(QDialog::Rejected));
        QCOMPARE(Snapshot(config), before);
    }

    void keyServerValuesAreCheckedBeforeOk_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        const QString port = QStringLiteral("Invalid Value|Please enter the key server's port, a number from 1 to 65535.");
        const QString pin = QStringLiteral("Invalid Value|Please enter the SHA-256 fingerprint of the key server's "
                                           "certificate as 64 hexadecimal digits (colons between bytes allowed), or "
                                           "nothing.");
        // Ports above 65535 and ports that are not numbers are both refused with the same text.
        QTest::newRow("port beyond 65535") << "edtKeyServerPort" << "70000" << port;
        QTest::newRow("port that is no number") << "edtKeyServerPort" << "http" << port;
        // An empty port passes the check.
        QTest::newRow("no port") << "edtKeyServerPort" << "" << QString();
        QTest::newRow("short fingerprint") << "edtKeyServerCertSHA256" << "AB:CD:EF" << pin;
        // Sixty-four characters, but G is not a hexadecimal digit.
        QTest::newRow("fingerprint with other letters") << "edtKeyServerCertSHA256" << QString(64, u'G') << pin;
        // Sixty-four lower-case hex digits without colons are accepted.
        QTest::newRow("fingerprint without colons") << "edtKeyServerCertSHA256" << QString(64, u'a') << QString();
    }

    void keyServerValuesAreCheckedBeforeOk() {
        QFETCH(QString, control);
        QFETCH(QString, text);
        QFETCH(QString, refusal);
        qel::CofferConfig config(&m_protection);
        const QMap<QString, QString> before = Snapshot(config);
        TfrmOptions dialog(config, {});
        // Shown for real, without DialogSeam, so the OK click alone decides whether the dialog
        // stays visible.
        dialog.show();
        dialog.findChild<QLineEdit*>(control)->setText(text);
        dialog.findChild<QPushButton*>("btnOK")->click();
        // A refused OK leaves the dialog visible; an accepted one hides it.
        QCOMPARE(dialog.isVisible(), !refusal.isEmpty());
        if (refusal.isEmpty()) {
            QCOMPARE(ShownTexts(), QStringList());
            return;
        }
        // The refusal is one message with the caption Invalid Value and the row's text.
        QCOMPARE(ShownTexts(), QStringList{refusal});
        QCOMPARE(Snapshot(config), before);
        // The Key Server page is brought to the front so the field in question can be seen.
        QCOMPARE(dialog.findChild<QTabWidget*>("pcOptions")->currentWidget()->objectName(), QStringLiteral("tsKeyServer"));
    }

    void timeoutThatIsNotZeroOrMoreIsRefusedAndTheDialogStaysOpen_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("stored");
        // Negative, non-numeric and empty text are all refused, leaving the stored 0.
        QTest::newRow("negative") << "-5" << false << 0;
        QTest::newRow("not a number") << "ten" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("zero turns it off") << "0" << true << 0;
        // Spaces around the number are tolerated, and 90 is stored.
        QTest::newRow("minutes") << " 90 " << true << 90;
    }

    void timeoutThatIsNotZeroOrMoreIsRefusedAndTheDialogStaysOpen() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(int, stored);
        qel::CofferConfig config(&m_protection);
        // Starts from 0 so the value left after a refusal is known.
        config.keyTimeout = 0;
        TfrmOptions dialog(config, {});
        dialog.show();
        dialog.activateWindow();
        // The window must be active, or the focus check at the end could not succeed.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // Starts on the first page so the move to the Encryption page on refusal can be seen.
        dialog.findChild<QTabWidget*>("pcOptions")->setCurrentIndex(0);
        QLineEdit* timeout = dialog.findChild<QLineEdit*>("edtKeyTimeout");
        timeout->setText(text);
        // A second, unrelated change: after a refusal autoUpdate must still be on, which shows a
        // refused OK copies nothing at all.
        dialog.findChild<QCheckBox*>("chkAutoUpdate")->setChecked(false);
        dialog.findChild<QPushButton*>("btnOK")->click();
        QCOMPARE(dialog.isVisible(), !accepted);
        QCOMPARE(config.keyTimeout, stored);
        if (accepted) {
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(ShownTexts(), QStringList());
            QVERIFY(!config.autoUpdate);
            return;
        }
        QCOMPARE(ShownTexts(), QStringList{"Invalid Value|Please enter a timeout of zero minutes or more."});
        QVERIFY(config.autoUpdate);
        // The timeout edit lives on the Encryption page, which is brought to the front on refusal.
        QCOMPARE(dialog.findChild<QTabWidget*>("pcOptions")->currentWidget()->objectName(),
                 QStringLiteral("tsEncryption"));
        // Focus may move only after events are processed, hence the retrying comparison.
        QTRY_COMPARE(QApplication::focusWidget(), timeout);
    }

    // stored is the password saved beforehand, answer the reply queued for the question, asked
    // whether the question must appear, and left the password that remains afterwards.
    void turningOffTheRememberedPasswordAsksOnlyWhenOneIsStored_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("left");
        // With no password saved no question is shown, so the queued Yes is never used.
        QTest::newRow("none stored") << "" << int(QMessageBox::Yes) << false << "";
        QTest::newRow("stored, yes") << "s3cret" << int(QMessageBox::Yes) << true << "";
        QTest::newRow("stored, no") << "s3cret" << int(QMessageBox::No) << true << "s3cret";
    }

    void turningOffTheRememberedPasswordAsksOnlyWhenOneIsStored() {
        QFETCH(QString, stored);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(QString, left);
        qel::CofferConfig config(&m_protection);
        // Remembering starts switched on, so unticking it in the dialog is a change.
        config.saveGDataPassword = true;
        if (!stored.isEmpty()) config.SetGDataPassword(stored);
        QCOMPARE(config.GetGDataPassword(), stored);
        TfrmOptions dialog(config, {});
        // The reply to the deletion question is queued before the dialog runs.
        DialogSeam::queueAnswer(static_cast<QMessageBox::StandardButton>(answer));
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) { SetControl(d, "chkSaveGDataPassword", "0"); });
        QCOMPARE(DialogSeam::execDialog(&dialog), int(QDialog::Accepted));
        const QString question = "Delete Saved Password|You have turned off the option to remember your Google Docs "
                                 "password.  Do you want your saved password deleted?";
        QCOMPARE(ShownTexts().contains(question), asked);
        // Any such question defaults to No, so pressing Enter keeps the password.
        for (const DialogSeam::Shown& shown : DialogSeam::shown())
            if (shown.caption == QLatin1String("Delete Saved Password")) QCOMPARE(shown.defaultButton, QMessageBox::No);
        // Yes deletes the saved password; No keeps it.
        QCOMPARE(config.GetGDataPassword(), left);
        // The option itself ends up off in every row, whatever the answer.
        QVERIFY(!config.saveGDataPassword);
    }

    void autoEncryptFoldersDialogSetsTheFlagOnlyWhenItClosesWithOk() {
        qel::CofferConfig config(&m_protection);
        for (bool ok : {false, true}) {
            int runs = 0;
            // The injected function stands in for the folders dialog: it counts its runs and
            // returns true only when ok is set and it was given a parent widget.
            TfrmOptions dialog(config, [&](QWidget* parent) {
                ++runs;
                return parent != nullptr && ok;
            });
            // One click runs it exactly once, and foldersChanged reports what it returned.
            dialog.findChild<QPushButton*>("btnAutoDirEncrypt")->click();
            QCOMPARE(runs, 1);
            QCOMPARE(dialog.foldersChanged(), ok);
        }
    }

    void startFolderButtonPutsTheChosenFolderInTheEditBox() {
        qel::CofferConfig config(&m_protection);
        TfrmOptions dialog(config, {});
        // The folder is queued for the chooser opened by the next click; the second click has
        // nothing queued.
        DialogSeam::queueFolder(m_dir->path());
        dialog.findChild<QPushButton*>("btnStartDir")->click();
        QCOMPARE(dialog.findChild<QLineEdit*>("edtStartDir")->text(), m_dir->path());
        // Cancelled: the text stays.
        dialog.findChild<QPushButton*>("btnStartDir")->click();
        QCOMPARE(dialog.findChild<QLineEdit*>("edtStartDir")->text(), m_dir->path());
    }

    void keyTimerRestartsAfterOkWhenAKeyIsLoadedAndTheTimeoutChanged() {
        // The start folder is the test's own temporary folder, and the key timeout starts at 0.
        WriteFile(ConfigPath(),
                  "[Config]\nDisplayTips=0\nKeyTimeout=0\nStartDirectory=" + m_dir->path().toUtf8() + "\n");
        Started s;
        // The window is given the config; Started holds both and destroys the window first.
        s.window = std::make_unique<TfrmCoffer>(*s.config);
        s.browser = new FileBrowser(*s.window, *s.config);
        // The fake key service lets the test decide when a key counts as loaded.
        s.browser->setKeyService(&s.keys);
        s.window->show();
        // Options is only checked once startup has finished.
        QVERIFY(QTest::qWaitFor([&] { return s.window->startupDone(); }, 5000));
        QAction* options = s.window->commands()->action("mitmOptions");
        QVERIFY(options->isEnabled());
        QVERIFY(s.window->commands()->action("btnOptions")->isEnabled());
        QTimer& timer = s.window->keyTimeoutTimer();
        // Runs Options through its menu action, with the timeout edit set to the given minutes and
        // the dialog closed with OK.
        const auto runOptions = [&](const QString& minutes) {
            DialogSeam::queueDialog(QDialog::Accepted,
                                    [minutes](QDialog* d) { SetControl(d, "edtKeyTimeout", minutes); });
            options->trigger();
        };

        // No key: nothing to time.
        runOptions("5");
        QCOMPARE(s.config->keyTimeout, 5);
        QVERIFY(!timer.isActive());

        s.keys.SetKey();
        runOptions("7");
        QVERIFY(timer.isActive());
        // Minutes become milliseconds: 7 gives 420000.
        QCOMPARE(timer.interval(), 7 * 60000);

        // The same timeout again leaves the running interval alone.
        timer.start(1234567);
        // The 1234567 ms interval matches no whole number of minutes, so it survives only if
        // Options leaves the timer untouched.
        runOptions("7");
        QCOMPARE(timer.interval(), 1234567);

        // Longer than a timer can count: the longest it can.
        runOptions("99999");
        // 99999 minutes is 5,999,940,000 ms, more than the int a QTimer interval holds, so INT_MAX
        // is used.
        QCOMPARE(timer.interval(), INT_MAX);

        runOptions("0");
        // A timeout of zero stops the running timer.
        QVERIFY(!timer.isActive());
        // None of the runs above was refused.
        QCOMPARE(ShownTexts().filter("Invalid").size(), 0);
    }
};

QTEST_MAIN(TfrmOptionsTest)
#include "test_TfrmOptions.moc"
