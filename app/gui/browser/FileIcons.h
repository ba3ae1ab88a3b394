#pragma once

#include <QIcon>
#include <QString>

// Icons of files and folders as the desktop shows them: by MIME type from
// the icon theme, with the program's own drawings where the theme has
// nothing, and a small arrow over symbolic links (which the browser shows
// the way shortcuts are shown).
class FileIcons {
public:
    static QIcon folderIcon(bool open);
    // `byNameOnly` decides by the name alone and never touches the file, for
    // names that may not exist (yet) or live on a slow volume.
    static QIcon fileIcon(const QString& path, bool byNameOnly);
    static QIcon desktopIcon();
    static QIcon documentsIcon();
    static QIcon withLinkOverlay(const QIcon& icon);
};
