#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

struct _GDataDocumentInfo;
struct GDataProgressSink;

namespace qel {

// The cloud proxy library, libnubridge.so, bound on first use. The program
// only offers the cloud folder when the file can be loaded (Available), and
// resolves the functions when a session first needs them (Bind).
class NubridgeLibrary {
public:
    using InitializeAt = uint32_t (*)(const uint16_t*, const uint16_t*, const uint16_t*, void**);
    using Release = void (*)(void*);
    using HandleCall = uint32_t (*)(void*);
    using GetDocument = uint32_t (*)(void*, uint32_t, _GDataDocumentInfo*);
    using GetDocumentByName = uint32_t (*)(void*, const uint16_t*, _GDataDocumentInfo*);
    using FolderExists = int (*)(void*, const uint16_t*);
    using ClearQueue = void (*)(void*);
    using QueueOne = void (*)(void*, const uint16_t*);
    using TwoNames = uint32_t (*)(void*, const uint16_t*, const uint16_t*);
    using QueueTwo = void (*)(void*, const uint16_t*, const uint16_t*);
    using Download = uint32_t (*)(void*, GDataProgressSink*, uint32_t, uint8_t);
    using QueueUpload = void (*)(void*, const uint16_t*, const uint16_t*, const uint16_t*);
    using Upload = uint32_t (*)(void*, GDataProgressSink*, uint32_t);
    using LastError = void (*)(void*, uint16_t*, uint32_t);
    using SetLimit = void (*)(void*, uint64_t);

    InitializeAt initializeAt = nullptr;
    Release release = nullptr;
    HandleCall getDocumentList = nullptr;
    HandleCall documentCount = nullptr;
    GetDocument getDocument = nullptr;
    GetDocumentByName getDocumentByName = nullptr;
    FolderExists folderExists = nullptr;
    ClearQueue clearQueue = nullptr;
    QueueOne queueDeletion = nullptr;
    HandleCall deleteDocuments = nullptr;
    TwoNames renameDocument = nullptr;
    TwoNames createFolder = nullptr;
    QueueTwo queueFolderCreation = nullptr;
    HandleCall createFolders = nullptr;
    QueueTwo queueDownload = nullptr;
    Download downloadFiles = nullptr;
    QueueUpload queueUpload = nullptr;
    Upload uploadFiles = nullptr;
    LastError lastError = nullptr;
    SetLimit setDownloadLimit = nullptr;

    // Where the library is looked for: the program's ../lib, then the
    // installed library folder. Tests point it elsewhere.
    static QStringList DefaultFolders();
    static void SetFolders(const QStringList& folders);
    // Whether FOLDER/libnubridge.so loads. The library stays loaded for the
    // rest of the process (so does a failure's answer): asking again costs
    // nothing, and nothing it loaded is ever unloaded under a thread.
    static bool LoadsFrom(const QString& folder);
    // The first folder's library that loads; empty when none does.
    static QString Locate();
    static bool Available() { return !Locate().isEmpty(); }
    // The bound library of the process; raises qel_exception (code 0,
    // "Failed to initialize the Google Docs proxy library.") when it cannot
    // be loaded or lacks a function.
    static const NubridgeLibrary& Bind();
};

} // namespace qel
