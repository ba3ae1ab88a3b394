/*
 * Nubridge: a flat interface to a cloud documents account (WebDAV).
 *
 * Strings are zero-terminated UTF-16 (uint16_t). Functions with a result
 * return an operating-system style error code, 0 for success; the text of the
 * last failure is read with GetLastErrorMsg. A handle is used by one thread at
 * a time.
 */
#ifndef NUBRIDGE_H
#define NUBRIDGE_H

#include <stdint.h>

#if defined(NUBRIDGE_BUILDING)
#define NUBRIDGE_API __attribute__((visibility("default")))
#else
#define NUBRIDGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GDataDocumentInfo {
    uint16_t szPath[260];
    uint16_t szUpdated[260];
    uint16_t szResourceID[260];
    uint16_t szETag[260];
    int64_t nSize;
    uint32_t nFlags;
} _GDataDocumentInfo;

/* Receives the progress notes of the run functions; stands for the window of
 * the desktop program. Return 1 to go on, anything else to stop. */
typedef struct GDataProgressSink {
    uint32_t (*send)(void* context, uint32_t message, uintptr_t kind, uintptr_t value);
    void* context;
} GDataProgressSink;

NUBRIDGE_API uint32_t GDataInitializeProxyAt(const uint16_t* szServiceUrl, const uint16_t* szUsername,
                                             const uint16_t* szPassword, void** pNubridge);
/* The service address is taken from the environment variable NUBRIDGE_SERVICE_URL. */
NUBRIDGE_API uint32_t GDataInitializeProxy(const uint16_t* szUsername, const uint16_t* szPassword, void** pNubridge);
NUBRIDGE_API void GDataReleaseProxy(void* pNubridge);
NUBRIDGE_API uint32_t GDataGetDocumentList(void* pNubridge);
NUBRIDGE_API uint32_t GDataDocumentCount(void* pNubridge);
NUBRIDGE_API uint32_t GDataGetDocument(void* pNubridge, uint32_t nIndex, _GDataDocumentInfo* pDocInfo);
NUBRIDGE_API uint32_t GDataGetDocumentByName(void* pNubridge, const uint16_t* szDocument, _GDataDocumentInfo* pDocInfo);
NUBRIDGE_API int GDataFolderExists(void* pNubridge, const uint16_t* szTheFolder);
NUBRIDGE_API void GDataClearFileOpQueue(void* pNubridge);
NUBRIDGE_API void GDataQueueFileForDeletion(void* pNubridge, const uint16_t* szDocument);
NUBRIDGE_API uint32_t GDataDeleteDocuments(void* pNubridge);
NUBRIDGE_API uint32_t GDataRenameDocument(void* pNubridge, const uint16_t* szOldDocName, const uint16_t* szNewDocName);
NUBRIDGE_API uint32_t GDataCreateFolder(void* pNubridge, const uint16_t* szParentFolder, const uint16_t* szNewFolder);
NUBRIDGE_API void GDataQueueFolderForCreation(void* pNubridge, const uint16_t* szParentFolder,
                                              const uint16_t* szNewFolder);
NUBRIDGE_API uint32_t GDataCreateFolders(void* pNubridge);
NUBRIDGE_API void GDataQueueFileForDownload(void* pNubridge, const uint16_t* szSourceFile,
                                            const uint16_t* szTargetFile);
NUBRIDGE_API uint32_t GDataDownloadFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage,
                                         uint8_t bCutOperation);
NUBRIDGE_API void GDataQueueFileForUpload(void* pNubridge, const uint16_t* szSourceFile, const uint16_t* szTargetFolder,
                                          const uint16_t* szTargetFileResourceID);
NUBRIDGE_API uint32_t GDataUploadFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage);
NUBRIDGE_API void GDataQueueFileForMove(void* pNubridge, const uint16_t* szSourceFile, const uint16_t* szTargetFile);
NUBRIDGE_API uint32_t GDataMoveFiles(void* pNubridge, GDataProgressSink* hOwner, uint32_t nMessage,
                                     uint8_t bCutOperation);
/* A null handle gives the text of this thread's last failed sign-in. */
NUBRIDGE_API void GetLastErrorMsg(void* pNubridge, uint16_t* szErrorMsg, uint32_t nMaxLen);
/* A download never writes more than the listing gave as the file's size; a
 * file listed without a size stops at nBytes (by default 16 GiB). */
NUBRIDGE_API void GDataSetDownloadLimit(void* pNubridge, uint64_t nBytes);

#ifdef __cplusplus
}
#endif

#endif /* NUBRIDGE_H */
