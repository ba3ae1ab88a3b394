/*
 * Formats sizes, times and free space for the browser's texts. SizeText picks the unit, and
 * FolderSummary and FreeSpaceText build on it, each with its own byte cut-off and number of
 * decimals.
 */
#include "gui/browser/BrowserTexts.h"

#include <QStorageInfo>

// Binary units with strict tests: exactly 1073741824 bytes stays 1024.0 MB, and anything up to 1
// MB is in KB, e.g. 512 bytes gives 0.5 KB.
BrowserTexts::Size BrowserTexts::SizeText(int64_t bytes) {
    if (bytes > 1073741824) return {double(bytes) / 1073741824.0, QStringLiteral("GB")};
    if (bytes > 1048576) return {double(bytes) / 1048576.0, QStringLiteral("MB")};
    return {double(bytes) / 1024.0, QStringLiteral("KB")};
}

QString BrowserTexts::TimeText(const timespec& time) {
    tm local{};
    const time_t seconds = time.tv_sec;
    // Local time; empty when localtime_r cannot convert the seconds.
    if (!localtime_r(&seconds, &local)) return QString();
    return QString::asprintf("%d/%02d/%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min);
}

QString BrowserTexts::FolderSummary(qsizetype folders, qsizetype files, int64_t bytes) {
    // Below 1000 bytes the exact count is shown. From 1000 on, SizeText gives one decimal, e.g.
    // 1500 bytes reads 1.5 KB.
    if (bytes < 1000) return QStringLiteral("%1 Folders, %2 File(s) (%3 bytes)").arg(folders).arg(files).arg(bytes);
    const Size size = SizeText(bytes);
    return QStringLiteral("%1 Folders, %2 File(s) (%3 %4)")
        .arg(folders)
        .arg(files)
        .arg(size.value, 0, 'f', 1)
        .arg(size.unit);
}

QString BrowserTexts::FreeSpaceText(const QString& path) {
    const QStorageInfo storage(path);
    // Empty when the path's volume is unknown or not ready. Otherwise free and total space each
    // get two decimals, or exact bytes below 1024.
    if (!storage.isValid() || !storage.isReady()) return QString();
    const auto part = [](int64_t bytes, const char* what) {
        if (bytes < 1024) return QStringLiteral("%1 bytes %2").arg(bytes).arg(QLatin1String(what));
        const Size size = SizeText(bytes);
        return QStringLiteral("%1 %2 %3").arg(size.value, 0, 'f', 2).arg(size.unit, QLatin1String(what));
    };
    return part(storage.bytesAvailable(), "free") + QStringLiteral(", ") + part(storage.bytesTotal(), "total");
}
