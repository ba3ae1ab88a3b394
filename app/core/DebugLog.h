#pragma once

#include <QLoggingCategory>
#include <QString>

namespace qel {

// Diagnostics the user need not see. They go to the "drovanix" logging
// category, which prints to standard error only when DROVANIX_DEBUG=1;
// there is no log file, so nothing secret can linger on disk.
const QLoggingCategory& lcDrovanix();

void DebugOutput(const QString& text);

} // namespace qel
