/*
 * Provides one lazily created logging category, debug-enabled only when DROVANIX_DEBUG is 1, and
 * prints text through it.
 */
#include "core/DebugLog.h"

namespace qel {

const QLoggingCategory& lcDrovanix() {
    static const QLoggingCategory category(
        "drovanix", qEnvironmentVariableIntValue("DROVANIX_DEBUG") == 1 ? QtDebugMsg : QtWarningMsg);
    return category;
}

void DebugOutput(const QString& text) {
    qCDebug(lcDrovanix).noquote() << text;
}

} // namespace qel
