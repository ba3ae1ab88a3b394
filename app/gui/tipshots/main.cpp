// drovanix-tipshots: makes the pictures of the tips window from the program
// itself. It starts the real window offscreen over a small folder of its
// own, walks through the first steps a user takes (create a key, load it,
// encrypt, options, auto-encrypt folders), grabs the window and its dialogs
// at each step and writes one 640 x 480 picture per step with a caption.
// Run at build time, so the pictures always show the program as it is.

#include "gui/browser/TfraFileList.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/ProgramEntry.h"
#include "gui/window/TfrmCoffer.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPainter>
#include <QTableView>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextOption>

#include <cstdio>
#include <functional>

namespace {

// Each picture is 640 x 480, with the caption band at the top.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Height of the caption band; the screenshot area starts 10 pixels below it.
constexpr int kBand = 92;
// The same user name and password create the key file and fill both key dialogs, so the Load Key
// step opens the key made here.
const QString kUser = QStringLiteral("alice@example.org");
const QString kPassword = QStringLiteral("correct horse battery");

// Process events instead of sleeping, so painting, timers and queued dialogs keep running. Each
// pass lasts at most 20 ms and the loop runs until the deadline.
void Wait(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Parent folders are created first. Returns true only when the file opens and every byte is
// written.
bool WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One picture: the caption band on top, the screenshot below it.
bool SaveTip(const QString& file, const QString& title, const QString& text, const QImage& shot) {
    // The screenshot area below works out to 12, 102, 616 x 368 (kBand + 10 = 102, 640 - 24 = 616,
    // 480 - 92 - 20 = 368).
    QImage tip(kWidth, kHeight, QImage::Format_RGB32);
    tip.fill(QColor(0xf4, 0xf6, 0xf9));
    QPainter p(&tip);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(QRect(0, 0, kWidth, kBand), QColor(0x2a, 0x6f, 0xb8));
    QFont titleFont = QApplication::font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    p.setFont(titleFont);
    p.setPen(Qt::white);
    // The title sits in a 30-pixel-high box at y 10; the word-wrapped text starts at y 42 and gets
    // kBand - 46 = 46 pixels.
    p.drawText(QRect(18, 10, kWidth - 36, 30), Qt::AlignLeft | Qt::AlignVCenter, title);
    QFont textFont = QApplication::font();
    textFont.setPixelSize(14);
    p.setFont(textFont);
    p.drawText(QRect(18, 42, kWidth - 36, kBand - 46), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);

    const QRect area(12, kBand + 10, kWidth - 24, kHeight - kBand - 20);
    // Scaled with its aspect ratio kept. For example, a 1000 x 660 shot is limited by height to
    // about 557 x 368 and then centred in the area.
    const QImage scaled = shot.scaled(area.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QRect at(QPoint(0, 0), scaled.size());
    at.moveCenter(area.center());
    // Filling a rectangle one pixel larger before drawing the image leaves a one-pixel grey frame
    // around it.
    p.fillRect(at.adjusted(-1, -1, 1, 1), QColor(0x9a, 0xa3, 0xaf));
    p.drawImage(at.topLeft(), scaled);
    p.end();
    // JPEG at quality 90. On failure it prints the file name and returns false, which main folds
    // into ok.
    if (!tip.save(file, "JPG", 90)) {
        std::fprintf(stderr, "drovanix-tipshots: cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

// The window with a dialog over its middle, as the user sees them.
QImage WithDialog(QWidget& window, QDialog* dialog) {
    // Show, then Wait, so the dialog is laid out and painted before it is grabbed.
    dialog->show();
    Wait(150);
    // grab renders only this widget and its children; the dialog is a separate top-level window,
    // so it is grabbed on its own and drawn over the window.
    QImage shot = window.grab().toImage();
    const QImage front = dialog->grab().toImage();
    QPainter p(&shot);
    // Black at alpha 60 dims the window behind the dialog.
    p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
    QRect at(QPoint(0, 0), front.size());
    at.moveCenter(shot.rect().center());
    p.fillRect(at.adjusted(-1, -1, 1, 1), QColor(0x50, 0x58, 0x64));
    p.drawImage(at.topLeft(), front);
    p.end();
    // Hidden again after the grab, so the following steps start with no dialog on screen.
    dialog->hide();
    return shot;
}

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is constructed, because the platform plugin is chosen at that point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ProgramEntry::setApplicationIdentity();
    if (argc != 2) {
        std::fprintf(stderr, "usage: drovanix-tipshots OUTPUT_FOLDER\n");
        // Exit code 2 means wrong usage; every other failure returns 1.
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // A home of its own: the settings, the key and the files shown are made
    // here and thrown away.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/alice-XXXXXX"));
    if (!home.isValid()) return 1;
    // These variables are set before any key, settings or config path is asked for, so those paths
    // land inside the temporary home.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
    const QString docs = home.path() + QStringLiteral("/Documents");
    // The contents are filler bytes; only the sizes and names show up in the file list.
    WriteFile(docs + QStringLiteral("/Budget 2027.ods"), QByteArray(18000, 'b'));
    WriteFile(docs + QStringLiteral("/Contract.pdf"), QByteArray(92000, 'c'));
    WriteFile(docs + QStringLiteral("/Passport scan.jpg"), QByteArray(240000, 'p'));
    WriteFile(docs + QStringLiteral("/Tax return.pdf"), QByteArray(61000, 't'));
    QDir().mkpath(docs + QStringLiteral("/Letters"));
    QDir().mkpath(docs + QStringLiteral("/Photos"));

    const QString keyFile = qel::DefaultKeyFilePath();
    QDir().mkpath(QFileInfo(keyFile).absolutePath());
    {
        const qel::SecureBytes u = qel::Utf16Bytes(kUser.toStdU16String());
        const qel::SecureBytes p = qel::Utf16Bytes(kPassword.toStdU16String());
        qel::KeyFile file;
        qel::CryptoModule scratch(false);
        // The scratch module is discarded; the Load Key step later opens this file with the same
        // credentials.
        if (!file.CreateKey(keyFile, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), scratch)) {
            std::fprintf(stderr, "drovanix-tipshots: cannot create the key file\n");
            return 1;
        }
    }
    // Written before qel::CofferConfig is constructed below, so the window starts from these
    // values, with StartDirectory pointing at the sample Documents folder.
    WriteFile(qel::CofferConfig::DefaultFilePath(),
              "[Config]\nDisplayTips=0\nDisplayExitTrayNote=0\nViewFileDetails=1\nMainFormWidth=1000\n"
              "MainFormHeight=660\nSplitterPosition=210\nStartDirectory=" +
                  docs.toUtf8() + "\n");

    DialogSeam::setAnswering(true);
    qel::CofferConfig config;
    TfrmCoffer::Options options;
    options.screenshotMode = true;
    TfrmCoffer window(config, options);
    auto* browser = new FileBrowser(window, config);
    window.show();
    // Waits up to 20 seconds for startup and gives up with exit code 1 if it has not finished.
    QDeadlineTimer started(20000);
    while (!window.startupDone() && !started.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!window.startupDone()) return 1;
    Wait(300);
    CofferCommands& commands = *window.commands();
    bool ok = true;

    // 1. Create Key, filled in.
    DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
        // The fields are found by the object names set in the dialog constructors; a field that is
        // not found stays empty and the picture is still taken.
        if (auto* user = d->findChild<QLineEdit*>(QStringLiteral("edtUsername"))) user->setText(kUser);
        if (auto* password = d->findChild<QLineEdit*>(QStringLiteral("edtPassword"))) password->setText(kPassword);
        if (auto* confirm = d->findChild<QLineEdit*>(QStringLiteral("edtConfPassword"))) confirm->setText(kPassword);
        ok &= SaveTip(out + QStringLiteral("/tip01-create-key.jpg"), QStringLiteral("1. Create your key"),
                      QStringLiteral("Tools > Create Key... makes your key file from a user name and a password. "
                                     "Keep a copy of it: without it nobody can decrypt your files."),
                      WithDialog(window, d));
    });
    commands.action(QStringLiteral("mitmCreateKey"))->trigger();

    // 2. Load Key, filled in, and accepted: the key is loaded from here on.
    DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
        if (auto* user = d->findChild<QLineEdit*>(QStringLiteral("edtUsername"))) user->setText(kUser);
        if (auto* password = d->findChild<QLineEdit*>(QStringLiteral("edtPassword"))) password->setText(kPassword);
        ok &= SaveTip(out + QStringLiteral("/tip02-load-key.jpg"), QStringLiteral("2. Load your key"),
                      QStringLiteral("Press Load Key on the toolbar when work begins. Close Key forgets it again; "
                                     "Options can make it time out."),
                      WithDialog(window, d));
    });
    commands.action(QStringLiteral("btnLoadKey"))->trigger();
    // Gives the accepted Load Key time to take effect before the file list is used.
    Wait(300);

    // 3. Files selected, ready to encrypt.
    TfraFileList* list = browser->activeList();
    // No active list means there is nothing to select or encrypt, so the run fails.
    if (!list) return 1;
    QTableView* view = list->lvFiles();
    view->setFocus();
    view->selectAll();
    Wait(200);
    ok &= SaveTip(out + QStringLiteral("/tip03-encrypt.jpg"), QStringLiteral("3. Encrypt with one click"),
                  QStringLiteral("Select files or folders and press Encrypt. Each file becomes name.dvx and the "
                                 "plain file is shredded."),
                  window.grab().toImage());

    // 4. After Encrypt: the encrypted files in the list.
    commands.action(QStringLiteral("btnEncrypt"))->trigger();
    // The encryption gets 800 ms, then Refresh(true) rereads the folder so the list shows the
    // encrypted files.
    Wait(800);
    browser->Refresh(true);
    Wait(500);
    view->clearSelection();
    ok &= SaveTip(out + QStringLiteral("/tip04-encrypted.jpg"), QStringLiteral("4. Open encrypted files as usual"),
                  QStringLiteral("Double-click a .dvx file: it is decrypted, opened with its program and "
                                 "encrypted again when the program lets it go."),
                  window.grab().toImage());

    // 5. Options.
    DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
        // Shows the second page, or the first when the dialog has only one.
        if (auto* pages = d->findChild<QTabWidget*>()) pages->setCurrentIndex(std::min(1, pages->count() - 1));
        ok &= SaveTip(out + QStringLiteral("/tip05-options.jpg"), QStringLiteral("5. Choose how files are deleted"),
                      QStringLiteral("Tools > Options sets shredding with one or three passes, encrypted file "
                                     "names and the key timeout."),
                      WithDialog(window, d));
    });
    commands.action(QStringLiteral("mitmOptions"))->trigger();

    // 6. Auto-encrypt folders.
    DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
        ok &= SaveTip(out + QStringLiteral("/tip06-auto-encrypt.jpg"), QStringLiteral("6. Let folders encrypt themselves"),
                      QStringLiteral("File > Add Auto Encrypt Folder... names folders whose new files are encrypted "
                                     "as soon as the program writing them closes them."),
                      WithDialog(window, d));
    });
    commands.action(QStringLiteral("mitmCreateADE"))->trigger();

    // Counts the tip pictures actually present in the output folder rather than trusting each
    // step's result alone.
    const int pictures = int(QDir(out).entryList({QStringLiteral("tip*.jpg")}, QDir::Files).size());
    // The window is closed before the result is judged, on success and on failure alike.
    window.mitmExitClick();
    // Success needs every SaveTip call to have succeeded and exactly six pictures on disk.
    if (!ok || pictures != 6) {
        std::fprintf(stderr, "drovanix-tipshots: made %d of 6 pictures\n", pictures);
        return 1;
    }
    return 0;
}
