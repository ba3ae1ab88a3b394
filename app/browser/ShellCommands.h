#pragma once

#include <QObject>
#include <QString>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The browser's own commands that hand work to the desktop or to small dialogs: Rename, Properties, Run, Open With,
// Search, Create Folder, Select All, the network drives, Format Drive, Help, Send To Desktop and Favorite folders, and
// Options.
class ShellCommands : public QObject {
    Q_OBJECT
public:
    ShellCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
