#pragma once

#include "gui/escrow/KeyEscrow.h"

#include <QObject>

class FileBrowser;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Tools > Manage Keys...: the dialog over the recent key files, the key
// server behind it, and the folder it may send the window to.
class EscrowCommands : public QObject {
    Q_OBJECT
public:
    EscrowCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

    KeyEscrow& escrow() { return m_escrow; }
    void mitmManageKeysClick();

private:
    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    KeyEscrow m_escrow;
};
