#pragma once

#include <QString>

namespace qel {

// The user's home folder: $HOME, or the password database's entry.
QString HomeFolder();
// The per-user configuration folder that takes the place of the roaming
// application-data folder: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config. Empty when no home folder can be found.
QString ApplicationDataFolder();

} // namespace qel
