/*
 * Builds the shell command object as a child of the browser, so it shares the browser's lifetime,
 * and names it for lookup.
 */
#include "browser/ShellCommands.h"

#include "browser/FileBrowser.h"
#include "browser/TfrmCoffer.h"
#include "settings/CofferConfig.h"

ShellCommands::ShellCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("ShellCommands"));
}
