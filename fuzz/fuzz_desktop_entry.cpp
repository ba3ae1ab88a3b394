// Arbitrary bytes as a desktop entry; an entry that reads as an application
// has its Exec line expanded for a file with blanks and quotes in its name.
#include "platform/DesktopApplications.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString file = QStringLiteral("/tmp/a \"b\" $c 'd'.txt");
    if (auto app = qel::DesktopApplications::ParseEntry(bytes, QStringLiteral("fuzz.desktop"),
                                                        QStringLiteral("/tmp/fuzz.desktop"))) {
        (void)qel::DesktopApplications::InTerminal(qel::DesktopApplications::ExpandExec(app->exec, file, &*app));
    }
    // The bytes as an Exec line of their own.
    (void)qel::DesktopApplications::ExpandExec(QString::fromUtf8(bytes), file);
    return 0;
}
