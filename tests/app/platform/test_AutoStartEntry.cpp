/*
 * Checks how an autostart desktop entry is built: how ExecValue quotes a program path, and how
 * Enable and Disable write and remove the entry under $XDG_CONFIG_HOME/autostart. The second test
 * writes into whatever folder that variable names, and its final Disable removes the file again.
 */
#include "platform/AutoStartEntry.h"

#include <QFile>
#include <QFileInfo>

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

using qel::AutoStartEntry;

TEST(AutoStartEntry, ExecValueQuotesAsTheDesktopEntryFormatRequires) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // A space calls for quotes; % is doubled even outside quotes; inside quotes ", $, ` and
    // backslash get a backslash, and each backslash is then doubled again by string escaping, so
    // one backslash in a path becomes four.
    for (const Case c :
         {Case{"/usr/bin/drovanix", "/usr/bin/drovanix"}, Case{"/opt/My Apps/drovanix", "\"/opt/My Apps/drovanix\""},
          Case{"/opt/100%/drovanix", "/opt/100%%/drovanix"}, Case{"/opt/a\"b$c`d/x", "\"/opt/a\\\\\"b\\\\$c\\\\`d/x\""},
          Case{"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""}}) {
        EXPECT_EQ(AutoStartEntry::ExecValue(QString::fromUtf8(c.path)).toStdString(), c.exec) << c.path;
    }
}

TEST(AutoStartEntry, EnableWritesADesktopEntryAndDisableRemovesIt) {
    const QString path = AutoStartEntry::FilePath();
    ASSERT_TRUE(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/")));
    ASSERT_TRUE(AutoStartEntry::Enable(QStringLiteral("/opt/My Apps/drovanix")));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The whole file is compared in its fixed key order; Exec is quoted because of the space.
    EXPECT_EQ(f.readAll(), QByteArray("[Desktop Entry]\nType=Application\nName=File Encryption Client\n"
                                      "Exec=\"/opt/My Apps/drovanix\"\nTerminal=false\n"
                                      "X-GNOME-Autostart-enabled=true\n"));
    EXPECT_TRUE(AutoStartEntry::IsEnabled());
    EXPECT_TRUE(AutoStartEntry::Disable());
    EXPECT_FALSE(QFileInfo::exists(path));
    // Disable with no file left to remove still reports success.
    EXPECT_TRUE(AutoStartEntry::Disable()) << "nothing to remove is not a failure";
}

} // namespace
