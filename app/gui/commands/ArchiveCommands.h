#pragma once

#include "core/QelException.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <optional>

class FileBrowser;
class QThread;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// Hash, Compress and Mail recipient: the commands that show a file's digest,
// pack the chosen items into a ZIP archive, and hand files to the user's
// mail program. They run on the user-interface thread, except for the
// reading of the file to hash, which a worker does; the archive itself is
// built on a worker by the Create ZIP File dialog, and the mail program
// runs on its own while the window goes on.
class ArchiveCommands : public QObject {
    Q_OBJECT
public:
    ArchiveCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    // Waits for a hash still being computed.
    ~ArchiveCommands() override;

    // Starts the hash on a worker; the result shows when it is done.
    void mitmHashClick();
    bool hashing() const;
    void mitmCompressClick();
    void mitmSendToMailRecipientClick();

    // Whether the mail command can run: xdg-email is on the PATH.
    bool mailAvailable() const;

private:
    QString selectedPath(const QString& caption) const;
    void showHash(const QString& name, const QByteArray& digest, const std::optional<qel_exception>& failure);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    QThread* m_hashThread = nullptr;
    // Set when the window goes while a file is hashed: the worker ends after
    // the piece in hand.
    std::atomic<bool> m_hashStop{false};
};
