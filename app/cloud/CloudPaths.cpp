/*
 * Pure string helpers for account paths; none of them contact the service. Inside the account,
 * paths use backslashes with one leading backslash, and the root is the empty string.
 */
#include "cloud/CloudPaths.h"

namespace qel {

bool IsCloudPath(const QString& path) { return path.startsWith(kCloudPrefix, Qt::CaseInsensitive); }

QString StripCloudPrefix(const QString& path) {
    return IsCloudPath(path) ? path.mid(kCloudPrefix.size()) : path;
}

QString CloudPathFromSlashes(const QString& path) {
    QString out = path;
    out.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (out.endsWith(QLatin1Char('\\'))) out.chop(1);
    if (!out.isEmpty() && !out.startsWith(QLatin1Char('\\'))) out.prepend(QLatin1Char('\\'));
    return out;
}

QString CloudName(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1); }

QString CloudParent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('\\'));
    // A backslash at index 0 marks a top-level item whose parent is the root: "\Reports" gives "",
    // "\Reports\2011" gives "\Reports".
    return slash <= 0 ? QString() : path.left(slash);
}

QString CloudJoin(const QString& parent, const QString& name) { return parent + QLatin1Char('\\') + name; }

bool IsPlainCloudName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

QString CloudSizeText(int64_t size) {
    // Bounds are inclusive: 1024 still prints as bytes, and 1536 prints as "1.5 KB".
    if (size <= 1024) return QStringLiteral("%1 bytes").arg(size);
    if (size <= 1048576) return QStringLiteral("%1 KB").arg(double(size) / 1024.0, 0, 'f', 1);
    if (size <= 1073741824) return QStringLiteral("%1 MB").arg(double(size) / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(size) / 1073741824.0, 0, 'f', 1);
}

} // namespace qel
