#pragma once

#include <QObject>
#include <QString>

class QWidget;

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The auto-encrypt folders and the opening of encrypted files with their program, encrypted again when the program lets
// them go.
class AutoEncryptCommands : public QObject {
    Q_OBJECT
public:
    AutoEncryptCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

    // The auto-encrypt folders dialog over the settings' list; true when it
    // closed with OK (the list may have changed).
    bool EditFolders(QWidget* parent);
    // Stops every auto-encrypt thread and starts one per listed folder.
    void RestartAutoEncryptFolders();

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
