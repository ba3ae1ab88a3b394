#pragma once

#include <QObject>
#include <QString>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Hash, Compress and Mail recipient: the commands that show a file's digest,
// pack the chosen items into a ZIP archive, and hand files to the user's
// mail program. They run on the user-interface thread; the archive itself
// is built on a worker by the Create ZIP File dialog, and the mail program
// runs on its own while the window goes on.
class ArchiveCommands : public QObject {
    Q_OBJECT
public:
    ArchiveCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

    void mitmHashClick();
    void mitmCompressClick();
    void mitmSendToMailRecipientClick();

    // Whether the mail command can run: xdg-email is on the PATH.
    bool mailAvailable() const;

private:
    QString selectedPath(const QString& caption) const;

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
