/*
 * Declares the object behind the Hash, Compress and Mail recipient commands; it keeps references
 * to the window, browser and configuration, so all three must outlive it.
 */
#pragma once

#include <QObject>
#include <QString>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Hash, Compress and Mail recipient.
class ArchiveCommands : public QObject {
    Q_OBJECT
public:
    ArchiveCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
