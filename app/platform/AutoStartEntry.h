#pragma once

#include <QString>

namespace qel {

// Starting with the session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/drovanix.desktop, named "File Encryption Client"
// and running the given program. Desktops read it at log-in.
class AutoStartEntry {
public:
    static QString FilePath();
    // Writes the entry (through a temporary file); false when it cannot.
    static bool Enable(const QString& programPath);
    // Removes the entry; true when it is gone (or was never there).
    static bool Disable();
    static bool IsEnabled();

    // The Exec value that runs `programPath` with no arguments, quoted as
    // the desktop entry format requires.
    static QString ExecValue(const QString& programPath);
};

} // namespace qel
