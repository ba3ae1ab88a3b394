#pragma once

#include <QString>

#include <cstdint>
#include <ctime>

// The byte counts and file times the tree, the lists and the status bar
// show, written the same way everywhere.
class BrowserTexts {
public:
    struct Size {
        double value;
        QString unit;
    };
    // KB, MB or GB: the largest unit the count exceeds (KB below a MB).
    static Size SizeText(int64_t bytes);
    // Local time, "year/month/day hour:minute".
    static QString TimeText(const timespec& time);
    // "n Folders, n File(s) (size)" of status panel 1.
    static QString FolderSummary(qsizetype folders, qsizetype files, int64_t bytes);
    // The free and total space of the volume holding `path`; empty when it
    // cannot be read.
    static QString FreeSpaceText(const QString& path);
};
