/*
 * Keeps the folder history inside the two QMenus themselves: each menu's actions are its entries,
 * newest first, with the full path in the action's data. m_current holds the folder shown now,
 * outside both menus. PushHistory records ordinary navigation, while Back, Forward and a menu
 * entry all go through goTo, which moves entries between the menus and then calls the navigator.
 * updateButtons enables Back and Forward only while their menus have entries.
 */
#include "gui/browser/BrowserHistory.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>

namespace {
// A path with no last component, such as "/", is captioned with the whole path.
QString EntryCaption(const QString& folder) {
    const QString name = QFileInfo(folder).fileName();
    return name.isEmpty() ? folder : name;
}
} // namespace

BrowserHistory::BrowserHistory(QMenu* popBack, QMenu* popForward, QAction* btnBack, QAction* btnForward,
                               QObject* parent)
    : QObject(parent), m_popBack(popBack), m_popForward(popForward), m_btnBack(btnBack), m_btnForward(btnForward) {
    connect(m_btnBack, &QAction::triggered, this, &BrowserHistory::btnBackClick);
    connect(m_btnForward, &QAction::triggered, this, &BrowserHistory::btnForwardClick);
    connect(m_popBack, &QMenu::triggered, this, &BrowserHistory::entryClick);
    connect(m_popForward, &QMenu::triggered, this, &BrowserHistory::entryClick);
    updateButtons();
}

// The entry is owned by the menu, so deleting the action also removes it from the menu. A null
// before appends, which value(0) yields on an empty menu.
QAction* BrowserHistory::makeEntry(QMenu* menu, const QString& folder, QAction* before) {
    auto* entry = new QAction(EntryCaption(folder), menu);
    entry->setToolTip(folder);
    entry->setStatusTip(folder);
    entry->setData(folder);
    menu->insertAction(before, entry);
    return entry;
}

void BrowserHistory::PushHistory(const QString& folder) {
    // The first folder has no previous one to record, and going to the folder already shown
    // changes no list. Otherwise the old current folder tops Back, entries past nine are deleted
    // from its old end, and Forward is cleared.
    if (!m_current.isEmpty() && m_current != folder) {
        const QList<QAction*> back = m_popBack->actions();
        makeEntry(m_popBack, m_current, back.value(0));
        while (m_popBack->actions().size() > kMaxBack)
            delete m_popBack->actions().constLast();
        qDeleteAll(m_popForward->actions());
    }
    m_current = folder;
    updateButtons();
}

void BrowserHistory::btnBackClick() {
    if (!m_popBack->actions().isEmpty()) goTo(m_popBack, m_popForward, m_popBack->actions().constFirst());
}

void BrowserHistory::btnForwardClick() {
    if (!m_popForward->actions().isEmpty()) goTo(m_popForward, m_popBack, m_popForward->actions().constFirst());
}

void BrowserHistory::entryClick(QAction* entry) {
    if (entry->parent() == m_popBack)
        goTo(m_popBack, m_popForward, entry);
    else if (entry->parent() == m_popForward)
        goTo(m_popForward, m_popBack, entry);
}

// For example, with Back holding C, B, A and D current, choosing B puts D and then C on top of
// Forward, so Forward reads C, D. B becomes current, and A stays in Back. The current folder must
// be pushed before m_current is overwritten.
void BrowserHistory::goTo(QMenu* from, QMenu* to, QAction* entry) {
    // The current folder, then every entry newer than the chosen one, move
    // to the other list, newest last: it reads back the way the user came.
    makeEntry(to, m_current, to->actions().value(0));
    m_current = entry->data().toString();
    for (QAction* newer : from->actions()) {
        if (newer == entry) break;
        const QString folder = newer->data().toString();
        delete newer;
        makeEntry(to, folder, to->actions().value(0));
    }
    delete entry;
    // Back never offers more than its nine entries.
    if (to == m_popBack)
        while (m_popBack->actions().size() > kMaxBack)
            delete m_popBack->actions().constLast();
    updateButtons();
    if (m_navigate) m_navigate(m_current);
}

void BrowserHistory::updateButtons() {
    m_btnBack->setEnabled(!m_popBack->actions().isEmpty());
    m_btnForward->setEnabled(!m_popForward->actions().isEmpty());
}

// Both lists come back in menu order, newest first.
QStringList BrowserHistory::backFolders() const {
    QStringList folders;
    for (QAction* a : m_popBack->actions())
        folders.append(a->data().toString());
    return folders;
}

QStringList BrowserHistory::forwardFolders() const {
    QStringList folders;
    for (QAction* a : m_popForward->actions())
        folders.append(a->data().toString());
    return folders;
}
