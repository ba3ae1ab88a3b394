#pragma once

#include <QObject>
#include <QString>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Which commands are enabled: the menu and toolbar after every selection change, and the context menu each time it
// opens.
class CommandState : public QObject {
    Q_OBJECT
public:
    CommandState(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    void UpdateCommandState();

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
