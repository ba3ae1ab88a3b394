#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

class FileBrowser;
class QTreeWidgetItem;
class QWidget;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Which commands are enabled: the menu and toolbar after every selection
// change, listing, tab change or media change, and the shared context menu
// each time it opens, for where it opens.
class CommandState : public QObject {
    Q_OBJECT
public:
    CommandState(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

    void UpdateCommandState();
    // Sets the context menu's items for a menu opening over `source` (the
    // tree or a list) at `globalPos`.
    void OnContextPopup(QWidget* source, const QPoint& globalPos);

    // Whether the cloud session is logged in.
    bool cloudLoggedIn() const;

private:
    void enable(const char* name, bool on);
    void disableWhileJobRuns();

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
