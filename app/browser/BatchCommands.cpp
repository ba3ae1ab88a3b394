/*
 * Builds the batch command object as a child of the browser, so Qt deletes it with the browser,
 * and names it for lookup among the browser's children. The destructor is defined here, where the
 * included headers are complete.
 */
#include "browser/BatchCommands.h"

#include "browser/FileBrowser.h"
#include "browser/TfrmCoffer.h"
#include "settings/CofferConfig.h"

BatchCommands::BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("BatchCommands"));
}

BatchCommands::~BatchCommands() = default;

void BatchCommands::OpenProgress(uint64_t total, qel::ProgressKind kind) {
    (void)total;
    (void)kind;
}

void BatchCommands::StepProgress(uint32_t files) {
    (void)files;
}

void BatchCommands::CloseProgress() {}
