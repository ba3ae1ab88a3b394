#pragma once

#include "cloud/CloudSession.h"
#include "cloud/CloudTransfer.h"
#include "gui/browser/FileListModel.h"
#include "gui/window/FileBrowser.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QTreeWidgetItem;
class TfrmCoffer;

namespace qel {
class CofferConfig;
}

// The cloud account in the window: the "Google Docs" node of the tree and
// its folders, the session that the node's double click opens (with the
// login dialog and its loop), the listing of cloud folders into the tabs,
// pastes and drops to and from the cloud as upload and download runs in
// their dialogs, and rename, delete and create folder on cloud paths. Unload
// Key and the program's end close the session; the first also takes the
// cloud folders out of the tree and the tabs.
class CloudFolder : public QObject, private qel::CloudLoginUser {
    Q_OBJECT
public:
    CloudFolder(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~CloudFolder() override;

    qel::CloudSession& session() { return m_session; }
    bool loggedIn() const { return m_session.isOpen(); }

    // Logs in unless a session is open, asking for the credentials as
    // needed; raises code 1223 when the user cancels.
    void EnsureCloudSession();
    // The list entries, status text and child nodes of one cloud node;
    // false without a session.
    bool ListCloudFolder(QTreeWidgetItem* node, bool refetch, std::vector<FileListEntry>& entries, QString& summary);
    // Gives a cloud node one child per sub-folder of its cloud folder.
    void AddCloudSubfolderNodes(QTreeWidgetItem* node);

    // The cloud side of Paste and of a drop: an upload when the target is a
    // cloud folder, a download when the source is. Raises qel_exception.
    void PasteToOrFromCloud(const QString& sourceFolder, const QString& targetFolder, bool cut,
                            const QStringList& names);
    // Raises "RenameGoogleDocsFile failed [%s]".
    void RenameCloudItem(const QString& path, const QString& newName);
    // The Delete command on a cloud folder: the selected items, or with none
    // the whole folder, after the command's question. Reports its failures.
    void DeleteCloudItems(QTreeWidgetItem* node, const QList<FileBrowser::SelectedItem>& items);
    // Create Folder in a cloud folder; raises qel_exception.
    void CreateCloudFolder(QTreeWidgetItem* node, const QString& name);

    // Unload Key: the session ends, the password in memory is wiped, the
    // cloud root loses its children and the cloud tabs close. During a
    // transfer the run is cancelled and the session closes when it ends.
    void CloseSession();
    bool transferRunning() const { return m_transfer != nullptr; }
    QTreeWidgetItem* rootNode() const;

private:
    bool AskLogin(qel::CloudCredentials& credentials) override;
    void LoginRefused() override;
    void tvDirListDblClick(QTreeWidgetItem* node);
    void tvDirListExpanded(QTreeWidgetItem* node);
    // Makes a node's children the given folder names, keeping the ones it
    // has; with an index, each child also gets its own children from it.
    void SetChildNodes(QTreeWidgetItem* node, const QStringList& names,
                       const QHash<QString, QStringList>* index = nullptr);
    QString IndexKey(QTreeWidgetItem* node) const;
    void AddMissingChildNodes(const QString& cloudPath);
    qel::CloudKeyCopy KeyCopy();
    void RequireKey();
    void RunTransfer(std::unique_ptr<qel::CloudTransfer> transfer, bool upload);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    qel::CloudSession m_session;
    qel::CloudCredentials m_credentials;
    // After a refusal the dialog comes back without the refused password.
    bool m_refused = false;
    // The transfer under way, whose worker holds the session.
    qel::CloudTransfer* m_transfer = nullptr;
    bool m_closeAfterTransfer = false;
    int m_waitCursors = 0;
};
