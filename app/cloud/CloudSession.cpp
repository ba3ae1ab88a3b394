/*
 * Wraps one session of the cloud document library bound through NubridgeLibrary. Open signs in and
 * keeps the library handle. The document list is fetched into the library and read back record by
 * record, and folder views, walks, renames, deletions and folder creation all work on backslash
 * account paths. m_stale marks a list that needs fetching after sign-in or folder creation, and
 * ListIfNeeded fetches only then or when asked. EnsureCloudSession repeats sign-in, asking the
 * user, until it succeeds or the user cancels.
 */
#include "cloud/CloudSession.h"

#include "cloud/CloudPaths.h"
#include "cloud/NubridgeLibrary.h"
#include "core/QelException.h"

#include <nubridge.h>

#include <qel/SystemError.h>

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

constexpr uint32_t kLogonFailure = 1326;

// The library takes UTF-16 text as uint16_t. The pointer is valid only while the std::u16string
// lives, so every call keeps its strings in named locals.
const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// Record fields are fixed UTF-16 arrays. The text ends at the first zero or after 260 units, so a
// field filled to the end still converts.
QString Field(const uint16_t* field) {
    size_t n = 0;
    while (n < 260 && field[n]) ++n;
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(field), qsizetype(n));
}

bool NameLess(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }

// The folder holding a document: its path up to the last backslash, without
// a trailing backslash.
QString ParentOf(const QString& path) {
    // With no backslash the result is the root, and a backslash at index 0 also gives the root:
    // "\a.doc" gives "", and "\Reports\a.doc" gives "\Reports".
    QString parent = path.left(std::max<qsizetype>(0, path.lastIndexOf(QLatin1Char('\\'))));
    if (parent.endsWith(QLatin1Char('\\'))) parent.chop(1);
    return parent;
}

} // namespace

std::u16string CloudText(const QString& text) { return text.toStdU16String(); }

QString CloudDocument::name() const { return CloudName(path); }

CloudSession::~CloudSession() { Close(); }

uint32_t CloudSession::Open(const QString& serviceUrl, const QString& email, const QString& password) {
    std::lock_guard guard(m_lock);
    Close();
    m_api = &NubridgeLibrary::Bind();
    const std::u16string url = CloudText(serviceUrl), user = CloudText(email);
    std::u16string secret = CloudText(password);
    void* handle = nullptr;
    const uint32_t result = m_api->initializeAt(W(url), W(user), W(secret), &handle);
    // The password copy is zeroed right after the library call, on every path that follows.
    std::fill(secret.begin(), secret.end(), u'\0');
    // A refused sign-in is returned, not thrown, so EnsureCloudSession can ask for new
    // credentials.
    if (result == kLogonFailure) return result;
    if (result != 0 || !handle) {
        // What went wrong (a certificate refused, a server not there) is
        // the library's last sign-in text.
        std::vector<uint16_t> text(1024, 0);
        // A null handle asks for the sign-in error, because no session handle exists yet.
        m_api->lastError(nullptr, text.data(), uint32_t(text.size()));
        const QString reason = QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()));
        throw qel_exception(0, QStringLiteral("Failed to initialize the Google Docs proxy library.") +
                                   (reason.isEmpty() ? QString() : u' ' + reason));
    }
    m_handle = handle;
    if (m_unlistedLimit) m_api->setDownloadLimit(m_handle, m_unlistedLimit);
    m_stale = true;
    return 0;
}

void CloudSession::Close() {
    std::lock_guard guard(m_lock);
    if (m_handle) m_api->release(m_handle);
    m_handle = nullptr;
    m_stale = false;
}

void CloudSession::RequireOpen() const {
    if (!m_handle) throw qel_exception(syserr::kCancelled, QStringLiteral("No Google Docs session"));
}

QString CloudSession::LastErrorText() {
    std::lock_guard guard(m_lock);
    if (!m_handle) return {};
    std::vector<uint16_t> buffer(1024, 0);
    m_api->lastError(m_handle, buffer.data(), uint32_t(buffer.size()));
    size_t n = 0;
    while (n < buffer.size() && buffer[n]) ++n;
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer.data()), qsizetype(n));
}

void CloudSession::Fail(uint32_t code, const char* format) {
    throw qel_exception(code, format, qUtf8Printable(LastErrorText()));
}

void CloudSession::FetchList(const char* format) {
    std::lock_guard guard(m_lock);
    RequireOpen();
    const uint32_t result = m_api->getDocumentList(m_handle);
    if (result != 0) Fail(result, format);
    // Only a successful fetch clears m_stale; a failure throws before this line and leaves the
    // flag as it was.
    m_stale = false;
}

void CloudSession::ListIfNeeded(bool refetch) {
    std::lock_guard guard(m_lock);
    RequireOpen();
    if (refetch || m_stale) FetchList();
}

CloudDocument CloudSession::FromRecord(const _GDataDocumentInfo& record) {
    CloudDocument d;
    d.path = Field(record.szPath);
    d.updated = Field(record.szUpdated);
    d.resourceId = Field(record.szResourceID);
    d.size = record.nSize;
    // Bit 0 of the record flags marks a folder.
    d.folder = record.nFlags & 1;
    return d;
}

std::vector<CloudDocument> CloudSession::Documents() {
    std::lock_guard guard(m_lock);
    std::vector<CloudDocument> out;
    if (!m_handle) return out;
    const uint32_t count = m_api->documentCount(m_handle);
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        _GDataDocumentInfo record;
        // Records the library does not return are skipped, so the result may be shorter than the
        // count.
        if (m_api->getDocument(m_handle, i, &record) != 0) continue;
        out.push_back(FromRecord(record));
    }
    return out;
}

CloudFolderContent CloudSession::CollectCloudFolder(const QString& folder) {
    CloudFolderContent content;
    for (CloudDocument& d : Documents()) {
        // Only direct children match, compared without letter case. Their paths are cut to the
        // bare name, and only files add to totalSize.
        if (ParentOf(d.path).compare(folder, Qt::CaseInsensitive) != 0) continue;
        d.path = d.name();
        if (d.folder) {
            content.folders.push_back(std::move(d));
        } else {
            content.totalSize += d.size;
            content.files.push_back(std::move(d));
        }
    }
    return content;
}

QStringList CloudSession::SubfolderNames(const QString& folder) {
    QStringList names;
    for (const CloudDocument& d : CollectCloudFolder(folder).folders) names << d.path;
    std::sort(names.begin(), names.end(), NameLess);
    return names;
}

QHash<QString, QStringList> CloudSession::SubfolderIndex() {
    QHash<QString, QStringList> index;
    for (const CloudDocument& d : Documents())
        if (d.folder) index[SubfolderKey(ParentOf(d.path))] << d.name();
    for (QStringList& names : index) std::sort(names.begin(), names.end(), NameLess);
    return index;
}

std::vector<CloudItem> CloudSession::CollectCloudItems(const QString& folder, const QStringList& names,
                                                       bool filesOnly) {
    std::lock_guard guard(m_lock);
    std::vector<CloudItem> items;
    // Each folder is followed by its own content: sub-folders first, then files.
    std::function<void(const QString&, const QString&)> walk = [&](const QString& path, const QString& relative) {
        const CloudFolderContent content = CollectCloudFolder(path);
        for (const CloudDocument& sub : content.folders) {
            // Relative paths grow from the walk's start: "2011" inside "Reports", walked from the
            // root, yields "Reports\2011".
            const QString rel = relative.isEmpty() ? sub.path : relative + QLatin1Char('\\') + sub.path;
            if (!filesOnly) items.push_back({rel, true});
            walk(CloudJoin(path, sub.path), rel);
        }
        for (const CloudDocument& file : content.files)
            items.push_back({relative.isEmpty() ? file.path : relative + QLatin1Char('\\') + file.path, false});
    };
    // With no names the whole folder is walked. Otherwise each named entry is looked up directly,
    // and names that are not found are skipped.
    if (names.isEmpty()) {
        walk(folder, QString());
        return items;
    }
    for (const QString& name : names) {
        const std::optional<CloudDocument> d = DocumentByName(CloudJoin(folder, name));
        if (!d) continue;
        if (d->folder) {
            if (!filesOnly) items.push_back({name, true});
            walk(CloudJoin(folder, name), name);
        } else {
            items.push_back({name, false});
        }
    }
    return items;
}

std::optional<CloudDocument> CloudSession::DocumentByName(const QString& path) {
    std::lock_guard guard(m_lock);
    if (!m_handle) return std::nullopt;
    _GDataDocumentInfo record;
    const std::u16string p = CloudText(path);
    if (m_api->getDocumentByName(m_handle, W(p), &record) != 0) return std::nullopt;
    return FromRecord(record);
}

bool CloudSession::FolderExists(const QString& path) {
    std::lock_guard guard(m_lock);
    if (!m_handle) return false;
    const std::u16string p = CloudText(path);
    return m_api->folderExists(m_handle, W(p)) != 0;
}

void CloudSession::RenameCloudItem(const QString& path, const QString& newName) {
    std::lock_guard guard(m_lock);
    RequireOpen();
    const std::u16string from = CloudText(path), to = CloudText(newName);
    const uint32_t result = m_api->renameDocument(m_handle, W(from), W(to));
    if (result != 0) Fail(result, "RenameGoogleDocsFile failed [%s]");
}

void CloudSession::DeleteCloudItems(const QString& folder, const std::vector<CloudItem>& items, bool wholeFolder) {
    std::lock_guard guard(m_lock);
    RequireOpen();
    m_api->clearQueue(m_handle);
    // Items are queued in reverse of the order CollectCloudItems lists them, so each folder's
    // content is queued ahead of the folder itself.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::u16string p = CloudText(CloudJoin(folder, it->relative));
        m_api->queueDeletion(m_handle, W(p));
    }
    if (wholeFolder && !folder.isEmpty()) {
        const std::u16string p = CloudText(folder);
        m_api->queueDeletion(m_handle, W(p));
    }
    const uint32_t result = m_api->deleteDocuments(m_handle);
    // The queue is cleared whether or not the deletion succeeded, before any failure is thrown.
    m_api->clearQueue(m_handle);
    if (result != 0) Fail(result, "DeleteGoogleDocFiles failed [%s]");
}

bool CloudSession::CreateCloudFolder(const QString& parent, const QString& name) {
    // Only a single name is accepted; a backslash is refused with the cancel code before the
    // service is asked.
    if (name.contains(QLatin1Char('\\'))) throw qel_exception(syserr::kCancelled, kOneFolderAtATime);
    std::lock_guard guard(m_lock);
    RequireOpen();
    // An existing folder is not an error: the call returns false and creates nothing.
    if (FolderExists(CloudJoin(parent, name))) return false;
    const std::u16string p = CloudText(parent), n = CloudText(name);
    const uint32_t result = m_api->createFolder(m_handle, W(p), W(n));
    if (result != 0) Fail(result, "CreateGoogleDocsFolder failed [%s]");
    // The fetched list no longer matches the account, so the next ListIfNeeded fetches it again.
    m_stale = true;
    return true;
}

void CloudCredentials::ForgetPassword() {
    password.fill(QChar(0));
    password.clear();
}

void EnsureCloudSession(CloudSession& session, const QString& serviceUrl, CloudCredentials& credentials,
                        CloudLoginUser& user) {
    // Stored credentials are tried first without asking. After a refusal both are forgotten and
    // the user is told, so the next round asks again. Cancelling the login or leaving a field
    // empty ends with the cancel code.
    while (!session.isOpen()) {
        if (credentials.email.isEmpty() || credentials.password.isEmpty()) {
            if (!user.AskLogin(credentials) || credentials.email.isEmpty() || credentials.password.isEmpty())
                throw qel_exception(syserr::kCancelled, QStringLiteral("Google Docs Login"));
        }
        if (session.Open(serviceUrl, credentials.email, credentials.password) == 0) return;
        credentials.email.clear();
        credentials.ForgetPassword();
        user.LoginRefused();
    }
}

} // namespace qel
