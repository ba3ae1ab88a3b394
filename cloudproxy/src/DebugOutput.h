// Diagnostics the user need not see. They go to standard error when
// DROVANIX_DEBUG=1, like the desktop program's own; there is no log file.
// Callers never pass credentials here.
#pragma once

#include <string>

namespace nubridge {

void debugMessage(const std::string& line);

} // namespace nubridge
