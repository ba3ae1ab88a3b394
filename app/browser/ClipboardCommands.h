#pragma once

#include <QObject>
#include <QString>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The window's own clipboard and the commands that move and copy files: Cut, Copy, Paste, Quick Paste, the auto-encrypt
// folders of Send To, and dropping.
class ClipboardCommands : public QObject {
    Q_OBJECT
public:
    ClipboardCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    // The folder the next Paste takes from; empty when there is nothing to
    // paste.
    QString sourceFolder() const { return m_sourceFolder; }

private:
    QString m_sourceFolder;

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
