/*
 * Wires Tools > Manage Keys. The constructor enables and connects the mitmManageKeys action and
 * builds a KeyEscrow from the browser's loaded key and the config. A click shows TfrmManageKeys
 * over the recent key files and may then navigate the folder tree.
 */
#include "gui/escrow/EscrowCommands.h"

#include "gui/browser/FolderTree.h"
#include "gui/escrow/TfrmManageKeys.h"
#include "gui/keys/LoadedKey.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"

#include <QAction>

// The browser is the QObject parent, so these commands are deleted with it; browser.loadedKey() is
// dereferenced here.
EscrowCommands::EscrowCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config),
      m_escrow(*browser.loadedKey(), config) {
    setObjectName(QStringLiteral("EscrowCommands"));
    QAction* manage = window.commands()->action(QStringLiteral("mitmManageKeys"));
    manage->setEnabled(true);
    connect(manage, &QAction::triggered, this, &EscrowCommands::mitmManageKeysClick);
}

void EscrowCommands::mitmManageKeysClick() {
    TfrmManageKeys dialog(&m_window, m_escrow, m_config);
    dialog.FillLocalKeys(m_browser.loadedKey()->recentKeyFiles());
    // Navigates only when the dialog is accepted and a folder was chosen.
    if (DialogSeam::execDialog(&dialog) == QDialog::Accepted && !dialog.chosenFolder.isEmpty())
        m_browser.tree()->NavigateTo(dialog.chosenFolder, true);
}
