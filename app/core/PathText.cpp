/*
 * Joins a folder and a name into one path; an empty folder yields "/name".
 */
#include "core/PathText.h"

namespace qel {

QString JoinPath(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace qel
