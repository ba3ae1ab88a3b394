#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

struct _GDataDocumentInfo;

namespace qel {

class NubridgeLibrary;

// One record of the account's document list.
struct CloudDocument {
    QString path; // inside the account: "\Reports\2011\budget.xls"
    QString updated;
    QString resourceId;
    int64_t size = 0;
    bool folder = false;
    QString name() const;
};

// The documents directly inside one folder.
struct CloudFolderContent {
    std::vector<CloudDocument> folders; // paths replaced by their names
    std::vector<CloudDocument> files;
    int64_t totalSize = 0;
};

// An entry below a folder, as a path relative to it ("2011\budget.xls").
struct CloudItem {
    QString relative;
    bool folder = false;
};

// The session with the documents service: one handle of the proxy library,
// bound lazily, and the account's document list it caches. A handle is used
// by one thread at a time: every call takes lock(), and a transfer running
// on a worker holds it for its whole run.
class CloudSession {
public:
    CloudSession() = default;
    ~CloudSession();
    CloudSession(const CloudSession&) = delete;
    CloudSession& operator=(const CloudSession&) = delete;

    bool isOpen() const { return m_handle != nullptr; }
    // A download stops at the size the listing gave; a file listed without
    // a size stops at this many bytes (0: the library's own limit). Taken
    // at the next Open.
    void SetUnlistedDownloadLimit(uint64_t bytes) { m_unlistedLimit = bytes; }
    // Signs in. 0: open; 1326: the service refused the e-mail address and
    // password (no session). Any other failure raises code 0 "Failed to
    // initialize the Google Docs proxy library.".
    uint32_t Open(const QString& serviceUrl, const QString& email, const QString& password);
    // Ends the session (nothing when there is none).
    void Close();

    // Reads the whole account again; a failure raises `format` ("%s" is the
    // proxy's text) with the proxy's result as code.
    void FetchList(const char* format = "GDataGetFileList failed [%s]");
    // After an upload the cached list no longer shows the account.
    void MarkStale() { m_stale = true; }
    bool stale() const { return m_stale; }
    // Fetches when asked to or when the list is stale.
    void ListIfNeeded(bool refetch);

    std::vector<CloudDocument> Documents();
    // The documents directly inside `folder` (an account path, "" for the
    // root), compared without regard to letter case.
    CloudFolderContent CollectCloudFolder(const QString& folder);
    // The sub-folder names of `folder`, sorted ignoring case.
    QStringList SubfolderNames(const QString& folder);
    // The same for every folder at once, in one pass over the list: keyed
    // by SubfolderKey of the folder's path.
    QHash<QString, QStringList> SubfolderIndex();
    static QString SubfolderKey(const QString& folder) { return folder.toCaseFolded(); }
    // Everything below `folder`: each sub-folder followed by its own content,
    // then the files. `names` limits the top level to those entries (empty:
    // everything); filesOnly leaves the folders out.
    std::vector<CloudItem> CollectCloudItems(const QString& folder, const QStringList& names = {},
                                             bool filesOnly = false);
    std::optional<CloudDocument> DocumentByName(const QString& path);
    bool FolderExists(const QString& path);

    // Raises "RenameGoogleDocsFile failed [%s]" with the proxy's result.
    void RenameCloudItem(const QString& path, const QString& newName);
    // Deletes `items` (relative to `folder`), contents before their folders,
    // and in whole-folder mode the folder itself unless it is the root.
    // Raises "DeleteGoogleDocFiles failed [%s]".
    void DeleteCloudItems(const QString& folder, const std::vector<CloudItem>& items, bool wholeFolder);
    // False when the folder is already there. A name holding a backslash
    // raises code 1223 with the warning text kOneFolderAtATime; a refused
    // creation "CreateGoogleDocsFolder failed [%s]".
    bool CreateCloudFolder(const QString& parent, const QString& name);
    static inline const QString kOneFolderAtATime =
        QStringLiteral("The Google Documents interface can only create one folder at a time.");

    // The proxy's text of its last failure.
    QString LastErrorText();

    // For the transfers.
    std::recursive_mutex& lock() { return m_lock; }
    void* handle() const { return m_handle; }
    const NubridgeLibrary& api() const { return *m_api; }
    [[noreturn]] void Fail(uint32_t code, const char* format);

private:
    static CloudDocument FromRecord(const _GDataDocumentInfo& record);
    void RequireOpen() const;

    std::recursive_mutex m_lock;
    const NubridgeLibrary* m_api = nullptr;
    void* m_handle = nullptr;
    bool m_stale = false;
    uint64_t m_unlistedLimit = 0;
};

// The e-mail address and password of the session, held in memory.
struct CloudCredentials {
    QString email;
    QString password;
    // Overwrites the password before letting it go.
    void ForgetPassword();
};

// Whoever asks the user for the cloud login: the window's login dialog or
// the command line.
class CloudLoginUser {
public:
    virtual ~CloudLoginUser() = default;
    // Asks for both values (prefilled with what `credentials` holds); false
    // when the user cancels.
    virtual bool AskLogin(CloudCredentials& credentials) = 0;
    // The service refused the e-mail address and password.
    virtual void LoginRefused() = 0;
};

// Logs in unless `session` is open: asks for the credentials while one is
// empty, tries them, and after a refusal forgets them and asks again.
// Cancelling raises code 1223.
void EnsureCloudSession(CloudSession& session, const QString& serviceUrl, CloudCredentials& credentials,
                        CloudLoginUser& user);
inline const QString kLoginRefusedText =
    QStringLiteral("The Google Documents server could not log you in with the supplied email address and password.");

// Text between the program and the proxy library (UTF-16, zero-terminated).
std::u16string CloudText(const QString& text);

} // namespace qel
