#pragma once

#include <QString>

namespace qel {

// `folder` and `name` joined by one "/": a folder that already ends in "/"
// (the root) gets none added.
QString JoinPath(const QString& folder, const QString& name);

} // namespace qel
