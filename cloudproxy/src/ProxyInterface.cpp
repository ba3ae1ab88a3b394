// The exported C functions. Nothing may escape into a C caller, so each entry
// point turns an unexpected exception into the catch-all result 1326.
#include "nubridge.h"

#include "DebugOutput.h"
#include "GoogleDocsInterface.h"
#include "Text.h"
#include "WebDavClient.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using nubridge::fromWide;
using nubridge::GoogleDocsInterface;

namespace {

// The values returned across the C boundary besides the results GoogleDocsInterface gives; call
// and initialize pass any result of the object through unchanged, and 0 counts as success in
// initialize.
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kServiceFailure = 22;
constexpr uint32_t kLogonFailure = 1326;

// A handle is the GoogleDocsInterface that initialize released to the caller, cast back with no
// further check than the null tests of the callers.
GoogleDocsInterface* object(void* handle) {
    return static_cast<GoogleDocsInterface*>(handle);
}

// Runs one exported call that has a result. A null handle returns kInvalidHandle without calling
// work. Any exception, of any type, is logged and becomes kLogonFailure, so a failing call never
// unwinds into the C caller.
template <class Call> uint32_t call(void* handle, Call&& work) {
    if (!handle) return kInvalidHandle;
    try {
        return work(*object(handle));
    } catch (...) {
        nubridge::debugMessage("Unexpected failure in an exported call");
        return kLogonFailure;
    }
}

// The same guard for calls without a result: a null handle or an exception is dropped, apart from
// the debug message, and the caller gets no sign of either.
template <class Call> void act(void* handle, Call&& work) {
    if (!handle) return;
    try {
        work(*object(handle));
    } catch (...) {
        nubridge::debugMessage("Unexpected failure in an exported call");
    }
}

// The text of the last sign-in that failed on this thread: a failed sign-in
// leaves no handle to ask.
thread_local std::u16string t_signInError;

// An unset variable reads as an empty string, which both callers treat as not configured: no
// service address, or no extra certificate bundle.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Builds the proxy with a factory that turns a user and password into a WebDavClient for this
// service address and CA file, then signs in. Only a sign-in that returns 0 hands the proxy over
// through pNubridge. Otherwise the unique_ptr destroys it at the end of the scope, after its error
// text has been kept for GetLastErrorMsg with a null handle.
uint32_t initialize(const std::string& serviceUrl, const uint16_t* szUsername, const uint16_t* szPassword,
                    void** pNubridge) {
    // Checked before anything else, so a null out-pointer never reaches the assignment on success.
    if (!pNubridge) return kInvalidParameter;
    try {
        std::string caFile = environment("NUBRIDGE_CA_FILE");
        auto proxy = std::make_unique<GoogleDocsInterface>(
            [serviceUrl, caFile](const std::string& user, const std::string& password) {
                return std::make_unique<nubridge::WebDavClient>(serviceUrl, user, password, caFile);
            });
        // The password is held in a local of its own so it can be overwritten as soon as Login
        // returns.
        std::u16string password = fromWide(szPassword);
        uint32_t result = proxy->Login(fromWide(szUsername), password);
        nubridge::wipe(password);
        if (result == 0) {
            // A successful sign-in clears the text that an earlier failure on this thread left
            // behind.
            t_signInError.clear();
            *pNubridge = proxy.release();
        } else {
            // The error is read through GetLastError into a zero-filled buffer of 1024 units; the
            // stored copy ends at the first zero unit, or at the end of the buffer if there is
            // none.
            std::vector<uint16_t> text(1024, 0);
            proxy->GetLastError(text.data(), uint32_t(text.size()));
            t_signInError.assign(text.begin(), std::find(text.begin(), text.end(), uint16_t(0)));
        }
        return result;
    } catch (...) {
        nubridge::debugMessage("Login failed unexpectedly");
        return kLogonFailure;
    }
}

} // namespace

extern "C" {

// The address arrives as UTF-16 and reaches the client as UTF-8; a null address reads as empty.
uint32_t GDataInitializeProxyAt(const uint16_t* szServiceUrl, const uint16_t* szUsername, const uint16_t* szPassword,
                                void** pNubridge) {
    return initialize(nubridge::toUtf8(fromWide(szServiceUrl)), szUsername, szPassword, pNubridge);
}

uint32_t GDataInitializeProxy(const uint16_t* szUsername, const uint16_t* szPassword, void** pNubridge) {
    // Without NUBRIDGE_SERVICE_URL no sign-in is tried. A null out-pointer still reports
    // kInvalidParameter, as initialize would.
    std::string url = environment("NUBRIDGE_SERVICE_URL");
    if (url.empty()) {
        nubridge::debugMessage("Login: NUBRIDGE_SERVICE_URL names no server");
        return pNubridge ? kServiceFailure : kInvalidParameter;
    }
    return initialize(url, szUsername, szPassword, pNubridge);
}

// Deleting a null handle does nothing; after this call the handle must not be used again.
void GDataReleaseProxy(void* pNubridge) {
    delete object(pNubridge);
}

uint32_t GDataGetDocumentList(void* pNubridge) {
    return call(pNubridge, [](GoogleDocsInterface& p) { return p.GetDocumentList(); });
}

// A null handle counts as zero documents.
uint32_t GDataDocumentCount(void* pNubridge) {
    return pNubridge ? object(pNubridge)->GetDocumentCount() : 0;
}

uint32_t GDataGetDocument(void* pNubridge, uint32_t nIndex, _GDataDocumentInfo* pDocInfo) {
    return call(pNubridge, [&](GoogleDocsInterface& p) { return p.GetDocument(nIndex, pDocInfo); });
}

uint32_t GDataGetDocumentByName(void* pNubridge, const uint16_t* szDocument, _GDataDocumentInfo* pDocInfo) {
    return call(pNubridge, [&](GoogleDocsInterface& p) { return p.GetDocumentByName(fromWide(szDocument), pDocInfo); });
}

// The bool travels through call as 1 or 0, so kInvalidHandle and kLogonFailure, neither of which
// is 1, both end up as 0: a missing handle or a failure reads as a folder that does not exist.
int GDataFolderExists(void* pNubridge, const uint16_t* szTheFolder) {
    return call(pNubridge, [&](GoogleDocsInterface& p) { return p.FolderExists(fromWide(szTheFolder)) ? 1u : 0u; }) == 1
               ? 1
               : 0;
}

void GDataClearFileOpQueue(void* pNubridge) {
    act(pNubridge, [](GoogleDocsInterface& p) { p.ClearFileOpQueue(); });
}

void GDataQueueFileForDeletion(void* pNubridge, const uint16_t* szDocument) {
    act(pNubridge, [&](GoogleDocsInterface& p) { p.QueueFileForDeletion(fromWide(szDocument)); });
}

uint32_t GDataDeleteDocuments(void* pNubridge) {
    return call(pNubridge, [](GoogleDocsInterface& p) { return p.DeleteDocuments(); });
}

uint32_t GDataRenameDocument(void* pNubridge, const uint16_t* szOldDocName, const uint16_t* szNewDocName) {
    return call(pNubridge, [&](GoogleDocsInterface& p) {
        return p.RenameDocument(fromWide(szOldDocName), fromWide(szNewDocName));
    });
}

uint32_t GDataCreateFolder(void* pNubridge, const uint16_t* szParentFolder, const uint16_t* szNewFolder) {
    return call(pNubridge, [&](GoogleDocsInterface& p) {
        return p.CreateFolder(fromWide(szParentFolder), fromWide(szNewFolder));
    });
}

void GDataQueueFolderForCreation(void* pNubridge, const uint16_t* szParentFolder, const uint16_t* szNewFolder) {
    act(pNubridge,
        [&](GoogleDocsInterface& p) { p.QueueFolderForCreation(fromWide(szParentFolder), fromWide(szNewFolder)); });
}

uint32_t GDataCreateFolders(void* pNubridge) {
    return call(pNubridge, [](GoogleDocsInterface& p) { return p.CreateFolders(); });
}

void GDataQueueFileForDownload(void* pNubridge, const uint16_t* szSourceFile, const uint16_t* szTargetFile) {
    act(pNubridge,
        [&](GoogleDocsInterface& p) { p.QueueFileForDownload(fromWide(szSourceFile), fromWide(szTargetFile)); });
}

// bCutOperation is a C byte; any nonzero value means true.
uint32_t GDataDownloadFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage, uint8_t bCutOperation) {
    return call(pNubridge,
                [&](GoogleDocsInterface& p) { return p.DownloadFiles(hOwner, nMessage, bCutOperation != 0); });
}

void GDataQueueFileForUpload(void* pNubridge, const uint16_t* szSourceFile, const uint16_t* szTargetFolder,
                             const uint16_t* szTargetFileResourceID) {
    act(pNubridge, [&](GoogleDocsInterface& p) {
        // The local copy is always made, but only a non-null argument is passed on. A null
        // szTargetFileResourceID therefore gives no identifier at all, while an empty string gives
        // a pointer to an empty one.
        std::u16string resourceId = fromWide(szTargetFileResourceID);
        p.QueueFileForUpload(fromWide(szSourceFile), fromWide(szTargetFolder),
                             szTargetFileResourceID ? &resourceId : nullptr);
    });
}

uint32_t GDataUploadFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage) {
    return call(pNubridge, [&](GoogleDocsInterface& p) { return p.UploadFiles(hOwner, nMessage); });
}

void GDataQueueFileForMove(void* pNubridge, const uint16_t* szSourceFile, const uint16_t* szTargetFile) {
    act(pNubridge, [&](GoogleDocsInterface& p) { p.QueueFileForMove(fromWide(szSourceFile), fromWide(szTargetFile)); });
}

uint32_t GDataMoveFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage, uint8_t bCutOperation) {
    return call(pNubridge, [&](GoogleDocsInterface& p) { return p.MoveFiles(hOwner, nMessage, bCutOperation != 0); });
}

void GDataSetDownloadLimit(void* pNubridge, uint64_t nBytes) {
    act(pNubridge, [&](GoogleDocsInterface& p) { p.SetUnlistedDownloadLimit(nBytes); });
}

// With a null handle, the text of this thread's last failed sign-in is returned, because no handle
// exists to ask. All nMaxLen units are written: at most nMaxLen - 1 characters, then zeros, so the
// result is always terminated. For example, nMaxLen 4 and the text "abcdef" give "abc" followed by
// one zero.
void GetLastErrorMsg(void* pNubridge, uint16_t* szErrorMsg, uint32_t nMaxLen) {
    if (!pNubridge) {
        if (szErrorMsg && nMaxLen) {
            for (uint32_t i = 0; i < nMaxLen; ++i)
                szErrorMsg[i] = i < t_signInError.size() && i + 1 < nMaxLen ? t_signInError[i] : 0;
        }
        return;
    }
    // With a handle, the proxy's own last error is used, and t_signInError plays no part.
    act(pNubridge, [&](GoogleDocsInterface& p) { p.GetLastError(szErrorMsg, nMaxLen); });
}

} // extern "C"
