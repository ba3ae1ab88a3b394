#pragma once

// The module master key: one key object for the whole process, keyless until
// it is created or unlocked from the master key file. Not exported.

#include "qel/CryptoModule.h"

namespace qel {

CryptoModule& ModuleMasterKey();

} // namespace qel
