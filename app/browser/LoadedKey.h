#pragma once

#include "browser/KeyService.h"

#include <QObject>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The window's loaded key, its credentials and timeout, and the key
// commands (Load, Create, Update, Unload Key).
class LoadedKey : public QObject, public NoKeyService {
    Q_OBJECT
public:
    LoadedKey(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
