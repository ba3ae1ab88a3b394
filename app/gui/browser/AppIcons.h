#pragma once

#include <QIcon>
#include <QString>

// The pictures of the toolbar, the tray and the small windows. Each comes
// from the desktop's icon theme when the theme has it, so the program fits
// the desktop; otherwise from a small set drawn here, so a bare system
// (no theme at all, as under Xvfb) still shows a readable toolbar.
class AppIcons {
public:
    enum Id {
        Back,
        Forward,
        LoadKey,
        UnloadKey,
        Decrypt,
        Encrypt,
        Delete,
        Compress,
        ListView,
        DetailView,
        Refresh,
        Options,
        Search,
        Exit,
        Application,
        Folder,
        FolderOpen,
        Information,
        LinkOverlay,
        Up,
    };

    static QIcon icon(Id id);
    // The drawn picture alone, never the theme's.
    static QIcon builtIn(Id id);
    static QString themeName(Id id);
};
