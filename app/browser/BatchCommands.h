#pragma once

#include <QObject>
#include <QString>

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

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
