#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QActionGroup;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPoint;
class QWidget;
class QToolBar;
class QToolButton;

// Builds the window's command surface: the main menu, the toolbar, the
// shared context menu and the drop-down and tray menus, every item in the
// program's order with its caption, hint and shortcut. It only builds; the
// window and the controllers of each command connect what they run.
//
// Every action and menu is a child of the window and carries its control
// name as object name (menu items "mitm...", toolbar buttons "btn...", the
// context menu's items "pmitm..."), so code and tests find them with
// findChild. A command whose work is not in the program yet is present and
// disabled; enableBuiltCommand() is how its controller switches it on.
class CofferCommands : public QObject {
public:
    explicit CofferCommands(QMainWindow* window);

    QAction* action(const QString& objectName) const;
    QToolButton* button(const QString& objectName) const;

    // Shows or hides the captions under the toolbar pictures (and sizes the
    // buttons to match).
    void setToolbarCaptions(bool shown);

    // Opens the shared context menu over the tree or a list; `prepare` runs
    // first and sets which items the menu offers there.
    void showContextMenu(QWidget* source, const QPoint& globalPos);
    std::function<void(QWidget* source, const QPoint& globalPos)> prepareContextMenu;

    // Items of "Quick Paste To" in the context menu, most recent first.
    QStringList quickPasteFolders() const;
    void addQuickPasteFolder(const QString& folder);

    QMenuBar* mnuMain = nullptr;
    QToolBar* tbMain = nullptr;
    QMenu* popCoffer = nullptr;
    QMenu* popBack = nullptr;
    QMenu* popForward = nullptr;
    QMenu* popKeys = nullptr;
    QMenu* popFavoriteFolders = nullptr;
    QMenu* popTrayMenu = nullptr;
    QMenu* mnuQuickPaste = nullptr;
    QMenu* mnuAutoEncryptFolder = nullptr;
    QActionGroup* viewGroup = nullptr;
    QActionGroup* toolbarViewGroup = nullptr;
    QActionGroup* sortGroup = nullptr;

private:
    QAction* addItem(QMenu* menu, const char* name, const QString& caption, bool enabled);
    QAction* addButton(const char* name, const QString& caption, const QString& hint, int icon);
    void buildMainMenu();
    void buildToolbar();
    void buildContextMenu();

    QMainWindow* m_window;
};
