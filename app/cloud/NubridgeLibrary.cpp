/*
 * Finds, loads and binds the cloud proxy library once per process. The search folders come from
 * SetFolders or DefaultFolders. Locate tries each folder's libnubridge.so through LoadsFrom, and
 * each attempt is cached in g_opened, so asking again never reloads a file. Bind locates the file,
 * resolves every required function into a local NubridgeLibrary and publishes it as g_library only
 * when all of them resolve. All shared state is guarded by g_lock, which is never held across a
 * call that takes it again.
 */
#include "cloud/NubridgeLibrary.h"
#include "core/NativeName.h"

#include "core/QelException.h"

#include <QFileInfo>
#include <QFile>

#include <dlfcn.h>

#include <map>
#include <mutex>

#ifndef DVX_INSTALL_LIBDIR
#define DVX_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace qel {

namespace {

// Guards every global below. std::mutex is not recursive, so no function takes it while another
// function holding it runs.
std::mutex g_lock;
QStringList g_folders;
// Tells a SetFolders call with an empty list (search nowhere) apart from no call at all (search
// DefaultFolders).
bool g_foldersSet = false;
NubridgeLibrary g_library;
bool g_bound = false;
// Every file opened, by path: a handle once a load worked, null when it
// failed. A library is loaded at most once per process and never unloaded:
// libcurl and its TLS stack keep thread-local storage that an unload leaves
// dangling for every thread that used it, and loading them again costs more
// than keeping them.
std::map<QString, void*> g_opened;

// Called with g_lock held.
void* OpenOnce(const QString& file) {
    // A cached null is returned as well, so a file that failed to load is not tried again in this
    // process.
    const auto known = g_opened.find(file);
    if (known != g_opened.end()) return known->second;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than in a
    // later call. RTLD_NODELETE keeps the mapping even if the handle is ever closed.
    void* library = ::dlopen(qel::NativePath(file).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    g_opened.emplace(file, library);
    return library;
}

// Casts the untyped dlsym result to the declared pointer type of the target; a missing name leaves
// the target null and returns false.
template <class F> bool Resolve(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(::dlsym(library, name));
    return target != nullptr;
}

} // namespace

QStringList NubridgeLibrary::DefaultFolders() {
    // The program's own folder from the kernel: dvx has no application object.
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // For a program at /opt/app/bin/dvx this yields /opt/app/bin/../lib first, then the configured
    // install folder.
    return {QFileInfo(program).absolutePath() + QStringLiteral("/../lib"), QStringLiteral(DVX_INSTALL_LIBDIR)};
}

void NubridgeLibrary::SetFolders(const QStringList& folders) {
    std::lock_guard lock(g_lock);
    g_folders = folders;
    g_foldersSet = true;
}

bool NubridgeLibrary::LoadsFrom(const QString& folder) {
    std::lock_guard lock(g_lock);
    return OpenOnce(folder + QStringLiteral("/libnubridge.so")) != nullptr;
}

QString NubridgeLibrary::Locate() {
    QStringList folders;
    {
        // Only copies the list under the lock; LoadsFrom takes g_lock itself for each folder.
        std::lock_guard lock(g_lock);
        folders = g_foldersSet ? g_folders : DefaultFolders();
    }
    // Order matters: the first folder whose library loads wins, even if a later one also holds a
    // copy.
    for (const QString& folder : folders)
        if (LoadsFrom(folder)) return folder + QStringLiteral("/libnubridge.so");
    return {};
}

const NubridgeLibrary& NubridgeLibrary::Bind() {
    {
        std::lock_guard lock(g_lock);
        if (g_bound) return g_library;
    }
    const QString file = Locate();
    // Checked again under the lock because another thread may have bound while Locate ran
    // unlocked.
    std::lock_guard lock(g_lock);
    if (g_bound) return g_library;
    const auto failed = [] { return qel_exception(0, QStringLiteral("Failed to initialize the Google Docs proxy library.")); };
    if (file.isEmpty()) throw failed();
    // Cheap: Locate already opened this file, so OpenOnce returns the cached handle.
    void* library = OpenOnce(file);
    if (!library) throw failed();
    NubridgeLibrary l;
    // The && chain stops at the first missing symbol. Since l is local, a failure leaves g_library
    // untouched and g_bound false, and a later Bind repeats the checks.
    const bool ok = Resolve(library, "GDataInitializeProxyAt", l.initializeAt) &&
                    Resolve(library, "GDataReleaseProxy", l.release) &&
                    Resolve(library, "GDataGetDocumentList", l.getDocumentList) &&
                    Resolve(library, "GDataDocumentCount", l.documentCount) &&
                    Resolve(library, "GDataGetDocument", l.getDocument) &&
                    Resolve(library, "GDataGetDocumentByName", l.getDocumentByName) &&
                    Resolve(library, "GDataFolderExists", l.folderExists) &&
                    Resolve(library, "GDataClearFileOpQueue", l.clearQueue) &&
                    Resolve(library, "GDataQueueFileForDeletion", l.queueDeletion) &&
                    Resolve(library, "GDataDeleteDocuments", l.deleteDocuments) &&
                    Resolve(library, "GDataRenameDocument", l.renameDocument) &&
                    Resolve(library, "GDataCreateFolder", l.createFolder) &&
                    Resolve(library, "GDataQueueFolderForCreation", l.queueFolderCreation) &&
                    Resolve(library, "GDataCreateFolders", l.createFolders) &&
                    Resolve(library, "GDataQueueFileForDownload", l.queueDownload) &&
                    Resolve(library, "GDataDownloadFiles", l.downloadFiles) &&
                    Resolve(library, "GDataQueueFileForUpload", l.queueUpload) &&
                    Resolve(library, "GDataUploadFiles", l.uploadFiles) &&
                    Resolve(library, "GetLastErrorMsg", l.lastError) &&
                    Resolve(library, "GDataSetDownloadLimit", l.setDownloadLimit);
    if (!ok) throw failed();
    g_library = l;
    g_bound = true;
    return g_library;
}

} // namespace qel
