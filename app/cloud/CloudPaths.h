#pragma once

#include <QString>

#include <cstdint>

namespace qel {

// Browser paths of the cloud folder: "Google Docs:" for the account's root,
// "Google Docs:\Reports\2011" below it. Inside the account a path is
// backslash separated and begins with a backslash (empty for the root).
inline const QString kCloudPrefix = QStringLiteral("Google Docs:");
inline const QString kCloudRootCaption = QStringLiteral("Google Docs");

// The path begins with "Google Docs:" (any letter case).
bool IsCloudPath(const QString& path);
// The path without "Google Docs:" when it carries it; otherwise unchanged.
QString StripCloudPrefix(const QString& path);
// "/Reports/2011" (as scripts write it) or "\Reports\2011" to the account's
// form; "/" and "" are the root.
QString CloudPathFromSlashes(const QString& path);
// The last component of an account path ("" for the root).
QString CloudName(const QString& path);
// The folder holding an account path, without a trailing backslash.
QString CloudParent(const QString& path);
// parent + "\" + name, the root being "".
QString CloudJoin(const QString& parent, const QString& name);
// A title from the service that can stand as one local file name: not empty,
// ".", "..", and free of "/", "\" and control characters.
bool IsPlainCloudName(const QString& name);

// The size text of the conflict question: "%I64d bytes" up to 1024, then
// KB, MB and GB with one decimal.
QString CloudSizeText(int64_t size);

} // namespace qel
