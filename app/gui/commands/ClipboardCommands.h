#pragma once

#include "fileops/CopyJob.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class BatchJob;
class FileBrowser;
class QAction;
class QWidget;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The window's own clipboard and the commands that move and copy files: Cut, Copy, Paste, Quick Paste, the auto-encrypt
// folders of Send To, and dropping.
//
// The clipboard is a folder and the names of entries in it (no names: the
// folder itself), and whether they were cut. Pasting runs a CopyJob on its
// worker thread while the command keeps the window's events flowing but
// takes no user input for it; after half a second a modal progress window
// with Cancel appears. The program's end (Exit, a signal, the end of the
// session) stops a paste under way and the command then only cleans up. A
// cut is consumed by its first paste; a copy can be pasted again and again.
class ClipboardCommands : public QObject {
    Q_OBJECT
public:
    ClipboardCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~ClipboardCommands() override;

    // The folder the next Paste takes from; empty when there is nothing to
    // paste.
    QString sourceFolder() const { return m_sourceFolder; }
    bool cutFlag() const { return m_cutFlag; }
    // The captions of the cut or copied list entries; empty when the folder
    // itself is the clipboard's content.
    QStringList names() const;

    void mitmCutCopyClick(bool cut);
    void mitmPasteClick();
    void mitmQuickPasteClick(QAction* item);
    void mitmSendToAutoEncryptFolderClick(QAction* item);
    bool PasteFiles(const QString& sourceFolder, const QString& targetFolder);
    void RememberQuickPaste(const QString& targetFolder);
    // Moves (same volume) or copies the dropped entries into the target;
    // Ctrl swaps. A drag within one list follows the same rule, since a
    // folder row can be another volume's mount point.
    bool DropFiles(const QList<QUrl>& urls, const QString& targetFolder, bool ctrl);

    // Seams. Whether two folders are on one volume (default: the same
    // device number); whether Shift is held (a cut then moves plainly even
    // across volumes); the cloud side of a paste, which the cloud client
    // fills in (unset: a paste from or to the cloud is refused).
    std::function<bool(const QString& a, const QString& b)> sameVolume;
    std::function<bool()> shiftHeld;
    std::function<bool(const QString& sourceFolder, const QString& targetFolder, bool cut, const QStringList& names)>
        pasteToOrFromCloud;

private:
    struct Item {
        QString name;
        bool isFolder = false;
    };

    void clearClipboard();
    void showCutState(bool cut);
    qel::CopyJob::Outcome runJob(qel::CopyJob& job, const QString& title);
    qel::CopyJob::Collision askCollision(const QString& existing, QWidget* owner);
    // The long work that follows a copy (shredding the originals of a secure
    // move, decrypting what came out of an auto-encrypt folder) runs on a
    // worker with the progress window, whose Stop ends it after the file in
    // hand; the window keeps painting and its commands that change files
    // wait. Raises the work's failure; false when it was stopped.
    bool runAfterCopy(std::function<void(BatchJob&)> work);
    static void DecryptPasted(BatchJob& job, const QList<qel::WrittenEntry>& written);
    void programEnded();
    void removeMovedNodes(const QString& sourceFolder);

    bool m_cutFlag = false;
    QString m_sourceFolder;
    QList<Item> m_items;
    // Where the cut state is shown, to take it away again.
    QString m_markedFolder;
    // The paste under way, for the program's end to stop it.
    qel::CopyJob* m_runningJob = nullptr;
    BatchJob* m_runningWork = nullptr;
    bool m_exiting = false;

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
