#pragma once

#include <QObject>
#include <QString>

#include "fileops/ProgressCounter.h"

class TfrmProgress;

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Encrypt, Decrypt, Decrypt file names and Delete over the selection or the whole folder, with the progress window.
class BatchCommands : public QObject {
    Q_OBJECT
public:
    BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~BatchCommands() override;

    // The window's one progress window. OpenProgress closes any open one
    // and makes a new one for `total` files (shown when the first file is
    // done); StepProgress advances it when there is one; CloseProgress
    // closes and forgets it.
    void OpenProgress(uint64_t total, qel::ProgressKind kind);
    void StepProgress(uint32_t files);
    void CloseProgress();
    TfrmProgress* progress() const { return m_progress; }

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    TfrmProgress* m_progress = nullptr;
};
