// Arbitrary bytes as /proc/self/mountinfo.
#include "gui/browser/MountedVolumes.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // (A mount point the kernel would never write, "/media/u/", may leave
    // the caption empty; that is no fault.)
    for (const auto& v : MountedVolumes::Parse(bytes, QStringLiteral("/home/u")))
        if (v.mountPoint.isEmpty()) __builtin_trap();
    (void)MountedVolumes::Unescape(bytes);
    return 0;
}
