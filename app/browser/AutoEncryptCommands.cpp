/*
 * Builds the auto-encrypt command object as a child of the browser, so Qt deletes it with the
 * browser; the object name identifies it among the browser's children.
 */
#include "browser/AutoEncryptCommands.h"

#include "browser/FileBrowser.h"
#include "browser/TfrmCoffer.h"
#include "settings/CofferConfig.h"

AutoEncryptCommands::AutoEncryptCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("AutoEncryptCommands"));
}

bool AutoEncryptCommands::EditFolders(QWidget* parent) {
    (void)parent;
    return false;
}

void AutoEncryptCommands::RestartAutoEncryptFolders() {}
