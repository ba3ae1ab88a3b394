#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QMenu;

// The Back and Forward history of the folders the user went to: two
// drop-down menus, newest entry first, each entry captioned with the
// folder's last component and hinting its full path. Back keeps at most
// nine folders; Forward has no limit.
class BrowserHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxBack = 9;

    BrowserHistory(QMenu* popBack, QMenu* popForward, QAction* btnBack, QAction* btnForward, QObject* parent = nullptr);

    // Goes to a folder; true when it could. Back and Forward use it.
    void setNavigator(std::function<bool(const QString&)> navigate) { m_navigate = std::move(navigate); }

    void PushHistory(const QString& folder);
    void btnBackClick();
    void btnForwardClick();
    // An entry of either menu.
    void entryClick(QAction* entry);

    const QString& current() const { return m_current; }
    QStringList backFolders() const;
    QStringList forwardFolders() const;

private:
    QAction* makeEntry(QMenu* menu, const QString& folder, QAction* before);
    void goTo(QMenu* from, QMenu* to, QAction* entry);
    void updateButtons();

    QMenu* m_popBack;
    QMenu* m_popForward;
    QAction* m_btnBack;
    QAction* m_btnForward;
    QString m_current;
    std::function<bool(const QString&)> m_navigate;
};
