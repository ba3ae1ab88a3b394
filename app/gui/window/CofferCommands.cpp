/*
 * Builds the main window's menu bar, toolbar, shared context menu and loose popup menus in the
 * constructor, in a fixed order. The main menu comes first because the toolbar attaches its
 * drop-downs to popBack, popForward and popKeys, and ties its view buttons to the menu's view
 * items, all of which are made there. Commands made by addItem and addButton are parented to the
 * window and named, so action() and button() can find them later by name. Items start disabled
 * unless marked otherwise. The only connections made here keep the two sets of view choices in
 * step.
 */
#include "gui/window/CofferCommands.h"

#include "gui/browser/AppIcons.h"

#include <QAction>
#include <QActionGroup>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

namespace {

// With captions the buttons are 64 by 60; without, they shrink around the
// 32-pixel picture.
constexpr QSize kCaptionedButton(64, 60);
constexpr QSize kBareButton(40, 38);

// Qt makes the submenu a child of parent, not of the window, so action() cannot find its menu
// action. The menu takes the given name and its action takes the name plus "Item", e.g.
// "mitmSortBy" and "mitmSortByItem".
QMenu* SubMenu(QMenu* parent, const char* name, const QString& title) {
    QMenu* menu = parent->addMenu(title);
    menu->setObjectName(QLatin1String(name));
    menu->menuAction()->setObjectName(QLatin1String(name) + QLatin1String("Item"));
    return menu;
}

} // namespace

// Parented to the window, so it is destroyed with it; the window pointer is kept for building and
// for lookups.
CofferCommands::CofferCommands(QMainWindow* window) : QObject(window), m_window(window) {
    setObjectName(QStringLiteral("CofferCommands"));
    buildMainMenu();
    buildToolbar();
    buildContextMenu();
}

// The action is parented to the window rather than the menu, because a menu does not own the
// actions added to it, and that parent is what lets action() find it with a direct-children
// search. The action is returned so callers can add shortcuts or make it checkable.
QAction* CofferCommands::addItem(QMenu* menu, const char* name, const QString& caption, bool enabled) {
    auto* action = new QAction(caption, m_window);
    action->setObjectName(QLatin1String(name));
    action->setEnabled(enabled);
    menu->addAction(action);
    return action;
}

// Makes a disabled toolbar action with the hint as both tooltip and status-bar text, and gives the
// toolbar's button for it the action's name. tbMain must already exist, so this is only usable
// from buildToolbar on.
QAction* CofferCommands::addButton(const char* name, const QString& caption, const QString& hint, int icon) {
    auto* action = new QAction(AppIcons::icon(static_cast<AppIcons::Id>(icon)), caption, m_window);
    action->setObjectName(QLatin1String(name));
    action->setToolTip(hint);
    action->setStatusTip(hint);
    action->setEnabled(false);
    tbMain->addAction(action);
    QWidget* widget = tbMain->widgetForAction(action);
    widget->setObjectName(QLatin1String(name));
    return action;
}

// Searches only the window's direct children, which is where addItem and addButton put their
// actions; an unknown name gives null. The "mitmView" menu shares its name with the F3 item, but
// it is a QMenu under the menu bar, so this returns the item.
QAction* CofferCommands::action(const QString& objectName) const {
    return m_window->findChild<QAction*>(objectName, Qt::FindDirectChildrenOnly);
}

// Searches the toolbar recursively for the button that addButton named after its action, so
// button("btnBack") returns the widget while action("btnBack") returns the command.
QToolButton* CofferCommands::button(const QString& objectName) const {
    return tbMain->findChild<QToolButton*>(objectName);
}

void CofferCommands::buildMainMenu() {
    mnuMain = new QMenuBar(m_window);
    mnuMain->setObjectName(QStringLiteral("mnuMain"));
    m_window->setMenuBar(mnuMain);

    // Top-level menus belong to the menu bar, but their entries still belong to the window through
    // addItem.
    auto menu = [this](const char* name, const QString& title) {
        QMenu* m = mnuMain->addMenu(title);
        m->setObjectName(QLatin1String(name));
        return m;
    };
    QMenu* file = menu("mitmFile", tr("&File"));
    QMenu* edit = menu("mitmEdit", tr("&Edit"));
    QMenu* view = menu("mitmView", tr("&View"));
    QMenu* tools = menu("mitmTools", tr("&Tools"));
    QMenu* help = menu("mitmHelp", tr("&Help"));

    addItem(file, "mitmDecrypt", QStringLiteral("Decrypt"), false);
    addItem(file, "mitmEncrypt", QStringLiteral("Encrypt"), false);
    addItem(file, "mitmReencrypt", QStringLiteral("Re-encrypt..."), false);
    file->addSeparator();
    addItem(file, "mitmNewTab", QStringLiteral("New Tab"), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    addItem(file, "mitmCloseTab", QStringLiteral("Close Active Tab"), false)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
    addItem(file, "mitmNextTab", QStringLiteral("Switch to Next Tab"), false)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab));
    file->addSeparator();
    addItem(file, "mitmCompress", QStringLiteral("Compress"), false);
    addItem(file, "mitmCreateADE", QStringLiteral("Add Auto Encrypt Folder..."), false);
    addItem(file, "mitmCreateDirectory", QStringLiteral("Create Folder..."), false);
    addItem(file, "mitmDelete", QStringLiteral("&Delete"), false)->setShortcut(QKeySequence(Qt::Key_Delete));
    addItem(file, "mitmProperties", QStringLiteral("P&roperties"), false)
        ->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    addItem(file, "mitmRename", QStringLiteral("Re&name"), false)->setShortcut(QKeySequence(Qt::Key_F2));
    addItem(file, "mitmRun", QStringLiteral("Run..."), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    addItem(file, "mitmHash", QStringLiteral("Hash"), false);
    file->addSeparator();
    addItem(file, "mitmExit", QStringLiteral("E&xit"), true);

    addItem(edit, "mitmCut", QStringLiteral("Cu&t"), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    addItem(edit, "mitmCopy", QStringLiteral("&Copy"), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    addItem(edit, "mitmPaste", QStringLiteral("&Paste"), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
    edit->addSeparator();
    addItem(edit, "mitmSelectAll", QStringLiteral("Select &All"), false)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));

    // Both toolbar toggles start checked and enabled; the setToolbarCaptions(true) call at the end
    // of buildToolbar matches the captions item's initial state.
    QAction* toolbar = addItem(view, "mitmToolbar", QStringLiteral("Toolbar"), true);
    toolbar->setCheckable(true);
    toolbar->setChecked(true);
    QAction* captions = addItem(view, "mitmToolbarCaptions", QStringLiteral("Toolbar Button Captions"), true);
    captions->setCheckable(true);
    captions->setChecked(true);
    view->addSeparator();
    // An action group is exclusive by default, so checking File Details unchecks File List. This
    // group covers only the menu items; buildToolbar keeps the toolbar's twin group in step.
    viewGroup = new QActionGroup(m_window);
    viewGroup->setObjectName(QStringLiteral("viewGroup"));
    QAction* fileList = addItem(view, "mitmFileList", QStringLiteral("File List"), false);
    QAction* fileDetails = addItem(view, "mitmFileDetails", QStringLiteral("File Details"), false);
    for (QAction* a : {fileList, fileDetails}) {
        a->setCheckable(true);
        viewGroup->addAction(a);
    }
    fileList->setChecked(true);
    view->addSeparator();
    addItem(view, "mitmRefresh", QStringLiteral("Refresh"), false)->setShortcut(QKeySequence(Qt::Key_F5));
    // The Sort By submenu's own action is out of reach of action(), but its items are found, since
    // addItem parents them to the window.
    QMenu* sortBy = SubMenu(view, "mitmSortBy", QStringLiteral("Sort By"));
    sortGroup = new QActionGroup(m_window);
    sortGroup->setObjectName(QStringLiteral("sortGroup"));
    // Object name and caption pairs in menu order; the first entry becomes the checked default.
    const std::pair<const char*, const char*> sorts[] = {{"mitmSortByName", "Name"},
                                                         {"mitmSortByDecryptedName", "Decrypted Name"},
                                                         {"mitmSortByType", "Type"},
                                                         {"mitmSortBySize", "Size"},
                                                         {"mitmSortByTime", "Modified"}};
    for (const auto& [name, caption] : sorts) {
        QAction* a = addItem(sortBy, name, QLatin1String(caption), false);
        a->setCheckable(true);
        sortGroup->addAction(a);
    }
    // constFirst needs a non-empty group, which the five entries above guarantee; this checks
    // Name.
    sortGroup->actions().constFirst()->setChecked(true);
    // After the view's own entries: what users of two-pane file managers
    // look for.
    view->addSeparator();
    addItem(view, "mitmQuickFilter", QStringLiteral("Filter the List"), true)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    // Hidden Files is enabled and checkable but starts unchecked.
    QAction* hidden = addItem(view, "mitmShowHidden", QStringLiteral("Hidden Files"), true);
    hidden->setCheckable(true);
    hidden->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    addItem(view, "mitmView", QStringLiteral("View"), true)->setShortcut(QKeySequence(Qt::Key_F3));

    addItem(tools, "mitmCreateKey", QStringLiteral("Create Key..."), false);
    addItem(tools, "mitmLoadKey", QStringLiteral("Load Key..."), false);
    addItem(tools, "mitmUpdateKey", QStringLiteral("Update Key..."), false);
    QAction* unload = addItem(tools, "mitmUnloadKey", QStringLiteral("Unload Key"), false);
    unload->setStatusTip(QStringLiteral("Unload your key and logout from Google Docs"));
    addItem(tools, "mitmForgetSingleSignOn", QStringLiteral("Forget Single Sign-on"), false)
        ->setStatusTip(QStringLiteral("Remove the card key saved for single sign-on"));
    addItem(tools, "mitmManageKeys", QStringLiteral("Manage Keys..."), false);
    tools->addSeparator();
    addItem(tools, "mitmConnectNetworkDrive", QStringLiteral("Connect Network Drive..."), false);
    addItem(tools, "mitmDisconnectNetworkDrive", QStringLiteral("Disconnect Network Drive..."), false);
    addItem(tools, "mitmFormatDrive", QStringLiteral("Format Drive..."), false);
    addItem(tools, "mitmSmartCardUtils", QStringLiteral("Card Utilities..."), false);
    tools->addSeparator();
    addItem(tools, "mitmOptions", QStringLiteral("Options..."), false);
    addItem(tools, "mitmSearch", QStringLiteral("Search..."), false)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));

    // The caption becomes the program title + " Help" once start-up runs.
    addItem(help, "mitmCofferHelp", QStringLiteral("Help"), false);
    // The doubled ampersand shows one literal & rather than marking an accelerator.
    addItem(help, "mitmTips", QStringLiteral("Tips && Best Practices"), true);
    addItem(help, "mitmCheckForUpdates", QStringLiteral("Check for Updates..."), false);
    help->addSeparator();
    addItem(help, "mitmAbout", QStringLiteral("About..."), true);

    // Drop-down and tray menus live beside the main menu.
    auto popup = [this](const char* name) {
        // These menus are parented to the window but attached to nothing here. buildToolbar hangs
        // three of them on drop-down buttons, and the tray menu gets its two enabled items just
        // below.
        auto* m = new QMenu(m_window);
        m->setObjectName(QLatin1String(name));
        return m;
    };
    popBack = popup("popBack");
    popForward = popup("popForward");
    popKeys = popup("popKeys");
    popFavoriteFolders = popup("popFavoriteFolders");
    popTrayMenu = popup("popTrayMenu");
    addItem(popTrayMenu, "mitmRestore", QStringLiteral("Restore"), true);
    addItem(popTrayMenu, "mitmTrayExit", QStringLiteral("Exit"), true);
}

void CofferCommands::buildToolbar() {
    tbMain = new QToolBar(m_window);
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setWindowTitle(QStringLiteral("Toolbar"));
    // The toolbar is fixed at the top. PreventContextMenu stops a right-click on it from showing a
    // menu or passing on to the window, whose default menu would offer to hide toolbars.
    tbMain->setMovable(false);
    tbMain->setFloatable(false);
    tbMain->setIconSize(QSize(32, 32));
    tbMain->setContextMenuPolicy(Qt::PreventContextMenu);
    m_window->addToolBar(Qt::TopToolBarArea, tbMain);

    // Turns an already added button into a split button: a click runs the action and the arrow
    // opens the menu. The menu must already exist, which is why buildMainMenu runs first.
    auto dropDown = [this](QAction* action, QMenu* menu) {
        auto* b = qobject_cast<QToolButton*>(tbMain->widgetForAction(action));
        b->setMenu(menu);
        b->setPopupMode(QToolButton::MenuButtonPopup);
    };
    dropDown(addButton("btnBack", QStringLiteral("Back"), QStringLiteral("Back"), AppIcons::Back), popBack);
    dropDown(addButton("btnForward", QStringLiteral("Forward"), QStringLiteral("Forward"), AppIcons::Forward),
             popForward);
    addButton("btnUp", QStringLiteral("Up"), QStringLiteral("Up to the folder above"), AppIcons::Up);
    // The keys of every file manager; on the window itself, so that they work
    // with the toolbar hidden too. A line being edited keeps its Backspace.
    const auto keys = [this](const char* name, QList<QKeySequence> sequences) {
        // The name must already exist, because the action is looked up rather than created. Adding
        // it to the window's own actions makes its shortcuts work even while the toolbar is
        // hidden.
        QAction* a = action(QLatin1String(name));
        a->setShortcuts(sequences);
        m_window->addAction(a);
    };
    keys("btnBack", {QKeySequence(Qt::ALT | Qt::Key_Left)});
    keys("btnForward", {QKeySequence(Qt::ALT | Qt::Key_Right)});
    keys("btnUp", {QKeySequence(Qt::ALT | Qt::Key_Up), QKeySequence(Qt::Key_Backspace)});
    // And the keys of two-pane file managers, beside the menus' own.
    keys("mitmCreateDirectory", {QKeySequence(Qt::Key_F7)});
    // setShortcuts replaces the list rather than adding to it, so the menu's Delete and F2 are
    // repeated here to keep them.
    keys("mitmDelete", {QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_F8)});
    keys("mitmRename", {QKeySequence(Qt::Key_F2), QKeySequence(Qt::SHIFT | Qt::Key_F6)});
    keys("mitmCloseTab", {QKeySequence(Qt::CTRL | Qt::Key_F4), QKeySequence(Qt::CTRL | Qt::Key_W)});
    // Exit is enabled from the start, so Ctrl+Q works at once; the other shortcuts fire only after
    // their actions are enabled.
    keys("mitmExit", {QKeySequence(Qt::CTRL | Qt::Key_Q)});
    tbMain->addSeparator();
    dropDown(
        addButton("btnLoadKey", QStringLiteral("Load Key"), QStringLiteral("Load encryption key"), AppIcons::LoadKey),
        popKeys);
    addButton("btnUnloadKey", QStringLiteral("Close Key"),
              QStringLiteral("Unload your key and logout from Google Docs"), AppIcons::UnloadKey);
    addButton("btnDecrypt", QStringLiteral("Decrypt"), QStringLiteral("Decrypt"), AppIcons::Decrypt);
    addButton("btnEncrypt", QStringLiteral("Encrypt"), QStringLiteral("Encrypt"), AppIcons::Encrypt);
    addButton("btnDelete", QStringLiteral("Delete"), QStringLiteral("Delete"), AppIcons::Delete);
    addButton("btnCompress", QStringLiteral("Compress"), QStringLiteral("Compress"), AppIcons::Compress);
    tbMain->addSeparator();
    // This is a group separate from viewGroup, since an action belongs to at most one group; the
    // two groups are linked by the connections below.
    toolbarViewGroup = new QActionGroup(m_window);
    toolbarViewGroup->setObjectName(QStringLiteral("toolbarViewGroup"));
    QAction* list =
        addButton("btnListView", QStringLiteral("File List"), QStringLiteral("View File List"), AppIcons::ListView);
    QAction* details = addButton("btnDetailView", QStringLiteral("File Details"), QStringLiteral("View File Details"),
                                 AppIcons::DetailView);
    for (QAction* a : {list, details}) {
        a->setCheckable(true);
        toolbarViewGroup->addAction(a);
    }
    // Checked before the links exist, matching File List, which is already checked in the menu.
    list->setChecked(true);
    addButton("btnRefresh", QStringLiteral("Refresh"), QStringLiteral("Refresh"), AppIcons::Refresh);
    tbMain->addSeparator();
    addButton("btnOptions", QStringLiteral("Options"), QStringLiteral("Display application options"),
              AppIcons::Options);
    addButton("btnSearch", QStringLiteral("Search"), QStringLiteral("Search for a file"), AppIcons::Search);
    // The only toolbar button enabled at build time.
    addButton("btnExit", QStringLiteral("Exit"), QStringLiteral("Exit the application"), AppIcons::Exit)
        ->setEnabled(true);

    // The menu's and the toolbar's view choices are one choice.
    connect(list, &QAction::toggled, action(QStringLiteral("mitmFileList")), &QAction::setChecked);
    connect(details, &QAction::toggled, action(QStringLiteral("mitmFileDetails")), &QAction::setChecked);
    connect(action(QStringLiteral("mitmFileList")), &QAction::toggled, list, &QAction::setChecked);
    connect(action(QStringLiteral("mitmFileDetails")), &QAction::toggled, details, &QAction::setChecked);

    // Runs after every button exists, so all of them get sized.
    setToolbarCaptions(true);
}

void CofferCommands::setToolbarCaptions(bool shown) {
    tbMain->setToolButtonStyle(shown ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    for (QToolButton* b : tbMain->findChildren<QToolButton*>()) {
        // Buttons not made from an action are left alone.
        if (!b->defaultAction()) continue;
        // Drop-down buttons need room for their arrow beside the picture.
        const int arrow = b->popupMode() == QToolButton::MenuButtonPopup ? 14 : 0;
        const QSize size = shown ? kCaptionedButton : kBareButton;
        // At least the usual width, wider where a caption needs it: a
        // caption cut to "File ...tails" helps nobody.
        b->setFixedHeight(size.height());
        b->setMinimumWidth(size.width() + arrow);
    }
}

void CofferCommands::buildContextMenu() {
    // One menu for every caller of showContextMenu; it does not depend on the toolbar.
    popCoffer = new QMenu(m_window);
    popCoffer->setObjectName(QStringLiteral("popCoffer"));
    // Accelerators are not assigned automatically: the captions carry none.
    addItem(popCoffer, "pmitmDecrypt", QStringLiteral("Decrypt"), false);
    addItem(popCoffer, "pmitmEncrypt", QStringLiteral("Encrypt"), false);
    addItem(popCoffer, "pmitmReencrypt", QStringLiteral("Re-encrypt..."), false);
    addItem(popCoffer, "pmitmDecryptFilenames", QStringLiteral("Decrypt file names"), false);
    popCoffer->addSeparator();
    addItem(popCoffer, "pmitmCreateDirectory", QStringLiteral("Create Folder..."), false);
    addItem(popCoffer, "pmitmDelete", QStringLiteral("Delete"), false);
    addItem(popCoffer, "pmitmRename", QStringLiteral("Rename"), false);
    addItem(popCoffer, "pmitmOpenWith", QStringLiteral("Open With..."), false);
    addItem(popCoffer, "pmitmRun", QStringLiteral("Run..."), false);
    popCoffer->addSeparator();
    QMenu* sendTo = SubMenu(popCoffer, "pmitmSendTo", QStringLiteral("Send To"));
    mnuAutoEncryptFolder = SubMenu(sendTo, "pmitmAutoEncryptFolder", QStringLiteral("Auto Encrypt Folder"));
    // The two submenus that get content at run time start with their own entries disabled.
    mnuAutoEncryptFolder->menuAction()->setEnabled(false);
    addItem(sendTo, "pmitmSendToZip", QStringLiteral("Compressed (zipped) folder"), false);
    addItem(sendTo, "pmitmSendToDesktop", QStringLiteral("Desktop (create shortcut)"), false);
    addItem(sendTo, "pmitmSendToMailRecipient", QStringLiteral("Mail recipient"), false);
    addItem(sendTo, "pmitmSendToFavoriteFolders", QStringLiteral("Favorite folders"), false);
    popCoffer->addSeparator();
    addItem(popCoffer, "pmitmCut", QStringLiteral("Cut"), false);
    addItem(popCoffer, "pmitmCopy", QStringLiteral("Copy"), false);
    addItem(popCoffer, "pmitmPaste", QStringLiteral("Paste"), false);
    mnuQuickPaste = SubMenu(popCoffer, "pmitmQuickPaste", QStringLiteral("Quick Paste To"));
    mnuQuickPaste->menuAction()->setEnabled(false);
    popCoffer->addSeparator();
    addItem(popCoffer, "pmitmProperties", QStringLiteral("Properties"), false);
}

// Gives the submenu's captions in menu order, or an empty list when none were added.
QStringList CofferCommands::quickPasteFolders() const {
    QStringList folders;
    for (const QAction* a : mnuQuickPaste->actions())
        folders.append(a->text());
    return folders;
}

void CofferCommands::addQuickPasteFolder(const QString& folder) {
    // The new action is appended at the end of the submenu and belongs to it, not to the window,
    // so action() does not find it.
    mnuQuickPaste->addAction(new QAction(folder, mnuQuickPaste));
}

void CofferCommands::showContextMenu(QWidget* source, const QPoint& globalPos) {
    // The optional hook runs before the popup, so it can set up the items for that source and
    // point. popup() returns at once without waiting for a choice.
    if (prepareContextMenu) prepareContextMenu(source, globalPos);
    popCoffer->popup(globalPos);
}
