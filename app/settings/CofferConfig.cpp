/*
 * Keeps the program's settings in one INI file and moves them between that file and the public
 * fields of CofferConfig. Every load, save and single-key operation starts with OpenConfigFile,
 * which makes the file (mode 0600) when it is missing and reads it afresh. The four load and save
 * operations run inside Guarded, which turns exceptions into errorCode and errorText; the password
 * and first-run operations catch and log their own failures. The favorite, auto-encrypt and recent
 * key file lists stay absent until loaded, and saves rewrite their numbered keys only when the
 * list is present. The cloud password is stored as base64 text of bytes protected through
 * DataProtection.
 */
#include "settings/CofferConfig.h"
#include "core/NativeName.h"

#include "core/Base64Text.h"
#include "core/DebugLog.h"
#include "core/QelException.h"
#include "core/SecureBytes.h"
#include "fileops/FolderEnumerator.h"
#include "platform/AutoStartEntry.h"
#include "platform/SecretServiceProtection.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"
#include "settings/CommaText.h"
#include "settings/IniFile.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qel {

namespace {

// Shorthand for the section that holds every key except the favorite folders.
const QString& S() {
    return CofferConfig::kConfigSection;
}

// Passed as the description to both Protect and Unprotect, so writing and reading the password use
// the same text.
constexpr const char* kProtectionDescription = "Orv File Encryption";

// Builds the numbered key names that lists are stored under, counting from 1: Numbered("KeyEntry",
// 3) gives "KeyEntry3".
QString Numbered(const char* key, int n) {
    return QLatin1String(key) + QString::number(n);
}

// The list order: ignoring case, with exact text breaking ties so that
// names differing only in case keep a stable order.
bool ListLess(const QString& a, const QString& b) {
    // For example, "abc" sorts before "ABD" because case is ignored, while "Abc" and "abc" are
    // equal ignoring case and the exact comparison puts "Abc" first, since 'A' has a lower code
    // than 'a'.
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

// Inserts into a sorted list unless the exact entry is there; true when added.
bool InsertSorted(QStringList& list, const QString& entry) {
    // The list must already be in ListLess order. Because ties are broken by exact text, an exact
    // duplicate can only sit at the position found: inserting "abc" into ["Abc", "abc"] lands on
    // index 1, finds it equal and returns false.
    const auto it = std::lower_bound(list.begin(), list.end(), entry, ListLess);
    if (it != list.end() && *it == entry) return false;
    list.insert(it, entry);
    return true;
}

// The slash makes prefix tests match whole path components: "/home/a/" is not a prefix of
// "/home/ab/", although "/home/a" is a prefix of "/home/ab".
QString WithTrailingSlash(const QString& path) {
    return path.endsWith(u'/') ? path : path + u'/';
}

// Raised by list accessors whose optional list is still empty, which is the state before
// LoadSettings or LoadFavorites has filled it.
[[noreturn]] void ThrowNotLoaded() {
    throw qel_exception(err::kInvalidParameter, "The configuration settings are not loaded.");
}

} // namespace

// A null pointer leaves Protection() to create its own protection object the first time the
// password is read or written.
CofferConfig::CofferConfig(DataProtection* protection) : m_protection(protection) {}

CofferConfig::~CofferConfig() = default;

// A function-local static is built on the first call, with a null protection, and destroyed at
// program exit.
CofferConfig& Config() {
    static CofferConfig config;
    return config;
}

// A supplied object takes precedence. Otherwise a SecretServiceProtection is made only when first
// needed and is kept in m_ownProtection for the rest of this object's life.
DataProtection& CofferConfig::Protection() {
    if (m_protection) return *m_protection;
    if (!m_ownProtection) m_ownProtection = std::make_unique<SecretServiceProtection>();
    return *m_ownProtection;
}

// Empty when ApplicationDataFolder returns empty; OpenConfigFile then raises kPathNotFound.
QString CofferConfig::DefaultFilePath() {
    const QString folder = ApplicationDataFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/Orv/Drovanix/Drovanix.ini");
}

IniFile CofferConfig::OpenConfigFile() {
    const QString path = DefaultFilePath();
    if (path.isEmpty()) throw qel_exception(syserr::kPathNotFound, "SHGetFolderPath");
    // Stored before any file work, so the save that follows a load writes back to the same path.
    filePath = path;
    if (!QFileInfo::exists(path)) {
        // An empty file is a complete configuration (every key has its
        // default), so a missing one is made rather than refusing to start.
        // It will hold a protected password: private from the start.
        const QByteArray native = qel::NativePath(path);
        // mkpath creates any missing parent folders. O_EXCL creates the file only when it is
        // absent, and EEXIST counts as success because another process may have made it after the
        // exists check. Nothing is written into the file; it is closed at once.
        const bool made = QDir().mkpath(QFileInfo(path).absolutePath()) && [&] {
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return errno == EEXIST;
            ::close(fd);
            return true;
        }();
        // Reached when the folder could not be made or open failed for a reason other than EEXIST;
        // the exception carries no message text.
        if (!made) throw qel_exception(syserr::kFileNotFound, QString());
    }
    return IniFile::Load(path);
}

// The error fields are cleared first, so a success after an earlier failure reports 0. A
// qel_exception keeps its own code; any other std::exception is reported as kFileIo with its
// what() text; an exception of any other type is not caught here.
template <class F> bool CofferConfig::Guarded(F&& operation) {
    errorCode = 0;
    errorText.clear();
    try {
        operation();
    } catch (const qel_exception& e) {
        errorCode = e.code();
        errorText = e.message();
    } catch (const std::exception& e) {
        errorCode = err::kFileIo;
        errorText = QString::fromLocal8Bit(e.what());
    }
    return errorCode == 0;
}

// Most reads pass the field's current value as the default, so a missing key leaves the in-memory
// value unchanged. ActiveTab, KeyFilename and the string keys before GDataServiceURL use fixed
// defaults instead.
bool CofferConfig::LoadSettings() {
    return Guarded([this] {
        // Recent key files recorded under the legacy location of the
        // application-data folder are moved to the current one.
        QString legacyFolder;
        // The legacy folder is built only when there is a home folder. A path longer than 260
        // characters disables the migration of recent key file entries.
        const QString home = HomeFolder();
        if (!home.isEmpty()) {
            legacyFolder = home + QStringLiteral("/Application Data");
            if (legacyFolder.size() > 260) legacyFolder.clear();
        }
        const QString appDataFolder = ApplicationDataFolder();

        // The file is read before any field changes, so if OpenConfigFile throws, every field
        // keeps its value.
        const IniFile ini = OpenConfigFile();
        viewFileDetails = ini.ReadBool(S(), QStringLiteral("ViewFileDetails"), viewFileDetails);
        saveSettingsOnExit = ini.ReadBool(S(), QStringLiteral("SaveSettingsOnExit"), saveSettingsOnExit);
        toolbarVisible = ini.ReadBool(S(), QStringLiteral("ToolbarVisible"), toolbarVisible);
        toolbarCaptions = ini.ReadBool(S(), QStringLiteral("ToolbarCaptions"), toolbarCaptions);
        sortAscending = ini.ReadBool(S(), QStringLiteral("SortAscending"), sortAscending);
        decryptSubfolders = ini.ReadBool(S(), QStringLiteral("DecryptSubfolders"), decryptSubfolders);
        encryptSubfolders = ini.ReadBool(S(), QStringLiteral("EncryptSubfolders"), encryptSubfolders);
        showHiddenFiles = ini.ReadBool(S(), QStringLiteral("ShowHiddenFiles"), showHiddenFiles);
        showSystemFiles = ini.ReadBool(S(), QStringLiteral("ShowSystemFiles"), showSystemFiles);
        showTemporaryFiles = ini.ReadBool(S(), QStringLiteral("ShowTemporaryFiles"), showTemporaryFiles);
        hideNoNameFiles = ini.ReadBool(S(), QStringLiteral("HideNoNameFiles"), hideNoNameFiles);
        encryptFileName = ini.ReadBool(S(), QStringLiteral("EncryptFileName"), encryptFileName);
        autoStart = ini.ReadBool(S(), QStringLiteral("AutoStart"), autoStart);
        displayExitTrayNote = ini.ReadBool(S(), QStringLiteral("DisplayExitTrayNote"), displayExitTrayNote);
        autoUpdate = ini.ReadBool(S(), QStringLiteral("AutoUpdate"), autoUpdate);
        autoDecryptDownloads = ini.ReadBool(S(), QStringLiteral("AutoDecryptDownloads"), autoDecryptDownloads);
        saveGDataPassword = ini.ReadBool(S(), QStringLiteral("SaveGDataPassword"), saveGDataPassword);
        displayTips = ini.ReadBool(S(), QStringLiteral("DisplayTips"), displayTips);
        showFirstRunWarning = ini.ReadBool(S(), QStringLiteral("ShowFirstRunWarning"), showFirstRunWarning);
        unloadKeyOnLock = ini.ReadBool(S(), QStringLiteral("UnloadKeyOnLock"), unloadKeyOnLock);
        restoreTabs = ini.ReadBool(S(), QStringLiteral("RestoreTabs"), restoreTabs);
        activeTab = ini.ReadInteger(S(), QStringLiteral("ActiveTab"), 0);
        // Reads at most 64 folders and skips empty values, so the list can be shorter than
        // TabCount: TabCount=3 with an empty TabFolder2 gives two folders. activeTab is not
        // adjusted for this.
        tabFolders.clear();
        const int tabCount = ini.ReadInteger(S(), QStringLiteral("TabCount"), 0);
        for (int i = 1; i <= tabCount && i <= 64; ++i) {
            const QString folder = ini.ReadString(S(), QStringLiteral("TabFolder%1").arg(i), QString());
            if (!folder.isEmpty()) tabFolders.append(folder);
        }
        mainFormLeft = ini.ReadInteger(S(), QStringLiteral("MainFormLeft"), mainFormLeft);
        mainFormTop = ini.ReadInteger(S(), QStringLiteral("MainFormTop"), mainFormTop);
        mainFormWidth = ini.ReadInteger(S(), QStringLiteral("MainFormWidth"), mainFormWidth);
        mainFormHeight = ini.ReadInteger(S(), QStringLiteral("MainFormHeight"), mainFormHeight);
        mainFormSizeStored = ini.KeyExists(S(), QStringLiteral("MainFormWidth")) ||
                             ini.KeyExists(S(), QStringLiteral("MainFormHeight"));
        splitterPosition = ini.ReadInteger(S(), QStringLiteral("SplitterPosition"), splitterPosition);
        sortColumn = ini.ReadInteger(S(), QStringLiteral("SortColumn"), sortColumn);
        encryptReadOnlyFiles = ini.ReadInteger(S(), QStringLiteral("EncryptReadOnlyFiles"), encryptReadOnlyFiles);
        keyTimeout = ini.ReadInteger(S(), QStringLiteral("KeyTimeout"), keyTimeout);
        deletionMode = ini.ReadInteger(S(), QStringLiteral("DeletionMode"), deletionMode);
        shredMode = ini.ReadInteger(S(), QStringLiteral("ShredMode"), shredMode);
        // Any value other than 2 becomes 1; a stored 0 or 3, for example, loads as 1.
        fileFormat = ini.ReadInteger(S(), QStringLiteral("FileFormat"), fileFormat) == 2 ? 2 : 1;
        dirListHeight = ini.ReadInteger(S(), QStringLiteral("DirListHeight"), dirListHeight);

        keyFilename = ini.ReadString(S(), QStringLiteral("KeyFilename"), QString());
        googleEmailAddress = ini.ReadString(S(), QStringLiteral("GoogleEmailAddress"), QString());
        serverIP = ini.ReadString(S(), QStringLiteral("ServerIP"), QString());
        serverPort = ini.ReadString(S(), QStringLiteral("ServerPort"), QString());
        keyServerCertSHA256 = ini.ReadString(S(), QStringLiteral("KeyServerCertSHA256"), QString());
        gDataServiceURL = ini.ReadString(S(), QStringLiteral("GDataServiceURL"), gDataServiceURL);
        startDirectory = ini.ReadString(S(), QStringLiteral("StartDirectory"), QStringLiteral("/"));

        // The font keys are read only when FontName exists; otherwise the three font fields keep
        // their current values.
        if (ini.KeyExists(S(), QStringLiteral("FontName"))) {
            fontName = ini.ReadString(S(), QStringLiteral("FontName"), QString());
            fontColor = ini.ReadInteger(S(), QStringLiteral("FontColor"), 0);
            fontSize = ini.ReadInteger(S(), QStringLiteral("FontSize"), 9);
            // The old default font written out explicitly means "the
            // window's own font".
            if (fontName.compare(QStringLiteral("MS Sans Serif"), Qt::CaseInsensitive) == 0 && fontColor == 0 &&
                fontSize == 8)
                fontName.clear();
        }

        // Keys QuickPasteDirectory1 to QuickPasteDirectory5 fill indices 0 to 4.
        for (int i = 0; i < kQuickPasteCount; ++i)
            quickPasteDirectory[static_cast<size_t>(i)] =
                ini.ReadString(S(), Numbered("QuickPasteDirectory", i + 1), QString());

        // The width is repaired before the splitter is checked, so the splitter is compared with
        // the repaired width. For example, width 0 with splitter 300 becomes width 640, and since
        // 300 < 640 the splitter stays 300.
        if (mainFormWidth <= 0) mainFormWidth = 640;
        if (mainFormHeight <= 0) mainFormHeight = 480;
        if (splitterPosition >= mainFormWidth) splitterPosition = 200;
        if (sortColumn < 0 || sortColumn > 4) sortColumn = 0;

        // The list is replaced with an empty one, then read until the first number whose value
        // splits into no items. Entries that do not split into exactly two items are skipped, and
        // a non-numeric flag becomes 0: "/data,1" gives path /data with flag 1.
        autoEncryptFolders.emplace();
        for (int n = 1;; ++n) {
            const QStringList items = CommaTextSplit(ini.ReadString(S(), Numbered("AutoDirEncryptPath", n), QString()));
            if (items.isEmpty()) break;
            if (items.size() != 2) continue;
            bool ok = false;
            const int32_t flag = items[1].toInt(&ok, 10);
            InsertAutoEncryptFolder(items[0], ok ? flag : 0);
        }

        recentKeyFiles.emplace();
        // Reading continues while the numbered key exists, so an empty value does not end the
        // loop. Every occurrence of the legacy folder in an entry is replaced, not only the
        // leading one. AddRecentKeyFile keeps the list sorted and drops exact duplicates.
        for (int n = 1; ini.KeyExists(S(), Numbered("KeyEntry", n)); ++n) {
            QString entry = ini.ReadString(S(), Numbered("KeyEntry", n), QString());
            if (!legacyFolder.isEmpty() && !appDataFolder.isEmpty() && entry.startsWith(legacyFolder))
                entry.replace(legacyFolder, appDataFolder);
            AddRecentKeyFile(entry);
        }

        orvCardRawEncrypt = ini.ReadBool(S(), QStringLiteral("OrvCardRawEncrypt"), false);
        pellcardConfigPasswords = ini.ReadString(S(), QStringLiteral("PellcardConfigPasswords"), QString());
        pellcardRFConfigPasswords = ini.ReadString(S(), QStringLiteral("PellcardRFConfigPasswords"), QString());
        pellcardRFReader = ini.ReadString(S(), QStringLiteral("PellcardRFReader"), QStringLiteral("CCSRF"));
        // std::max turns a stored 0 or a negative value into 1.
        unlistedDownloadLimitMB = std::max(1, ini.ReadInteger(S(), QStringLiteral("UnlistedDownloadLimitMB"),
                                                              kDefaultUnlistedDownloadLimitMB));
    });
}

// The save starts from the file's current contents, so keys this code does not write are kept.
// SaveSettingsOnExit is always written. When it is false, only that key is saved, and the other
// fields and the lists are not written.
bool CofferConfig::SaveSettings() {
    return Guarded([this] {
        IniFile ini = OpenConfigFile();
        ini.WriteBool(S(), QStringLiteral("SaveSettingsOnExit"), saveSettingsOnExit);
        if (!saveSettingsOnExit) {
            ini.Save(filePath);
            return;
        }
        ini.WriteBool(S(), QStringLiteral("ViewFileDetails"), viewFileDetails);
        ini.WriteBool(S(), QStringLiteral("ToolbarVisible"), toolbarVisible);
        ini.WriteBool(S(), QStringLiteral("ToolbarCaptions"), toolbarCaptions);
        ini.WriteBool(S(), QStringLiteral("SortAscending"), sortAscending);
        ini.WriteBool(S(), QStringLiteral("DecryptSubfolders"), decryptSubfolders);
        ini.WriteBool(S(), QStringLiteral("EncryptSubfolders"), encryptSubfolders);
        ini.WriteBool(S(), QStringLiteral("ShowHiddenFiles"), showHiddenFiles);
        ini.WriteBool(S(), QStringLiteral("ShowSystemFiles"), showSystemFiles);
        ini.WriteBool(S(), QStringLiteral("ShowTemporaryFiles"), showTemporaryFiles);
        ini.WriteBool(S(), QStringLiteral("EncryptFileName"), encryptFileName);
        ini.WriteBool(S(), QStringLiteral("AutoStart"), autoStart);
        ini.WriteBool(S(), QStringLiteral("DisplayExitTrayNote"), displayExitTrayNote);
        ini.WriteBool(S(), QStringLiteral("AutoUpdate"), autoUpdate);
        ini.WriteBool(S(), QStringLiteral("AutoDecryptDownloads"), autoDecryptDownloads);
        ini.WriteBool(S(), QStringLiteral("SaveGDataPassword"), saveGDataPassword);
        ini.WriteBool(S(), QStringLiteral("DisplayTips"), displayTips);
        ini.WriteBool(S(), QStringLiteral("UnloadKeyOnLock"), unloadKeyOnLock);
        ini.WriteBool(S(), QStringLiteral("RestoreTabs"), restoreTabs);
        // The old count is read before it is overwritten so that surplus keys can be removed: an
        // old count of 5 with 2 tabs now deletes TabFolder3 to TabFolder5.
        const int oldTabCount = ini.ReadInteger(S(), QStringLiteral("TabCount"), 0);
        for (int i = int(tabFolders.size()) + 1; i <= oldTabCount; ++i)
            ini.DeleteKey(S(), QStringLiteral("TabFolder%1").arg(i));
        ini.WriteInteger(S(), QStringLiteral("TabCount"), int(tabFolders.size()));
        for (int i = 0; i < tabFolders.size(); ++i)
            ini.WriteString(S(), QStringLiteral("TabFolder%1").arg(i + 1), tabFolders[i]);
        ini.WriteInteger(S(), QStringLiteral("ActiveTab"), activeTab);
        ini.WriteInteger(S(), QStringLiteral("MainFormLeft"), mainFormLeft);
        ini.WriteInteger(S(), QStringLiteral("MainFormTop"), mainFormTop);
        ini.WriteInteger(S(), QStringLiteral("MainFormWidth"), mainFormWidth);
        ini.WriteInteger(S(), QStringLiteral("MainFormHeight"), mainFormHeight);
        ini.WriteInteger(S(), QStringLiteral("SplitterPosition"), splitterPosition);
        ini.WriteInteger(S(), QStringLiteral("SortColumn"), sortColumn);
        ini.WriteInteger(S(), QStringLiteral("EncryptReadOnlyFiles"), encryptReadOnlyFiles);
        ini.WriteInteger(S(), QStringLiteral("KeyTimeout"), keyTimeout);
        ini.WriteInteger(S(), QStringLiteral("DeletionMode"), deletionMode);
        ini.WriteInteger(S(), QStringLiteral("ShredMode"), shredMode);
        // Only once chosen: a configuration that never chose keeps the keys it had.
        if (fileFormat != 1 || ini.KeyExists(S(), QStringLiteral("FileFormat")))
            ini.WriteInteger(S(), QStringLiteral("FileFormat"), fileFormat);
        ini.WriteInteger(S(), QStringLiteral("DirListHeight"), dirListHeight);
        ini.WriteString(S(), QStringLiteral("KeyFilename"), keyFilename);
        ini.WriteString(S(), QStringLiteral("StartDirectory"), startDirectory);
        ini.WriteString(S(), QStringLiteral("GoogleEmailAddress"), googleEmailAddress);
        ini.WriteString(S(), QStringLiteral("ServerIP"), serverIP);
        ini.WriteString(S(), QStringLiteral("ServerPort"), serverPort);
        // Only once set: a configuration without a pinned certificate keeps
        // the keys it had.
        if (!keyServerCertSHA256.isEmpty() || ini.KeyExists(S(), QStringLiteral("KeyServerCertSHA256")))
            ini.WriteString(S(), QStringLiteral("KeyServerCertSHA256"), keyServerCertSHA256);
        ini.WriteString(S(), QStringLiteral("GDataServiceURL"), gDataServiceURL);

        // When the name is empty, any font keys already in the file are left as they are.
        if (!fontName.isEmpty()) {
            ini.WriteString(S(), QStringLiteral("FontName"), fontName);
            ini.WriteInteger(S(), QStringLiteral("FontColor"), fontColor);
            ini.WriteInteger(S(), QStringLiteral("FontSize"), fontSize);
        }

        for (int i = 0; i < kQuickPasteCount; ++i)
            ini.WriteString(S(), Numbered("QuickPasteDirectory", i + 1), quickPasteDirectory[static_cast<size_t>(i)]);

        // A list that was never loaded is not an empty list: its keys stay.
        if (autoEncryptFolders) {
            // Existing numbered keys, counted from 1, are deleted first so that a shorter list
            // leaves no stale entries; the current list is then written from 1 in its sorted
            // order.
            for (int n = 1; ini.KeyExists(S(), Numbered("AutoDirEncryptPath", n)); ++n)
                ini.DeleteKey(S(), Numbered("AutoDirEncryptPath", n));
            int n = 1;
            for (const AutoEncryptFolder& folder : *autoEncryptFolders)
                ini.WriteString(S(), Numbered("AutoDirEncryptPath", n++),
                                CommaTextJoin({folder.path, QString::number(folder.flag)}));
        }

        // The same rewrite is done for recent key files, and it is skipped when the list was never
        // loaded.
        if (recentKeyFiles) {
            for (int n = 1; ini.KeyExists(S(), Numbered("KeyEntry", n)); ++n)
                ini.DeleteKey(S(), Numbered("KeyEntry", n));
            int n = 1;
            for (const QString& entry : *recentKeyFiles)
                ini.WriteString(S(), Numbered("KeyEntry", n++), entry);
        }

        // The autostart entry is changed only after this, so a Save that throws leaves it as it
        // was.
        ini.Save(filePath);

        // Failures here are the desktop's business, never a failed save.
        if (autoStart)
            AutoStartEntry::Enable(ProgramFilePath());
        else
            AutoStartEntry::Disable();
    });
}

// The favorites are inserted through InsertSorted, so the order in the file does not matter and
// exact duplicates are dropped.
bool CofferConfig::LoadFavorites() {
    return Guarded([this] {
        const IniFile ini = OpenConfigFile();
        favoriteFolders.emplace();
        for (int n = 1; ini.KeyExists(kFavoritesSection, Numbered("FavoriteFolder", n)); ++n)
            InsertSorted(*favoriteFolders, ini.ReadString(kFavoritesSection, Numbered("FavoriteFolder", n), QString()));
    });
}

bool CofferConfig::SaveFavorites() {
    return Guarded([this] {
        IniFile ini = OpenConfigFile();
        // When the list is absent, the file is still saved, with the favorite keys as they were
        // read.
        if (favoriteFolders) {
            for (int n = 1; ini.KeyExists(kFavoritesSection, Numbered("FavoriteFolder", n)); ++n)
                ini.DeleteKey(kFavoritesSection, Numbered("FavoriteFolder", n));
            int n = 1;
            for (const QString& folder : *favoriteFolders)
                ini.WriteString(kFavoritesSection, Numbered("FavoriteFolder", n++), folder);
        }
        ini.Save(filePath);
    });
}

// Every failure is logged and returns empty. The steps are: read the base64 text, decode it to a
// blob, unprotect the blob, then read the bytes as UTF-16 code units.
QString CofferConfig::GetGDataPassword() {
    QString text;
    try {
        text = OpenConfigFile().ReadString(S(), QStringLiteral("GDataPassword"), QString());
    } catch (const qel_exception& e) {
        DebugOutput(QStringLiteral("GetGDataPassword: %1 (%2)").arg(e.message()).arg(e.code()));
        return {};
    }
    // A missing or empty key returns empty without decoding or unprotecting anything.
    if (text.isEmpty()) return {};
    uint32_t code = 0;
    const auto blob = Base64TextDecode(text.toLatin1(), &code);
    if (!blob) {
        DebugOutput(QString::asprintf("Base64Decode[GData password] failed (%lu).", static_cast<unsigned long>(code)));
        return {};
    }
    try {
        const SecureBytes bytes = Protection().Unprotect(*blob, QLatin1String(kProtectionDescription));
        // Dividing by 2 drops an odd trailing byte.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data()),
                                  static_cast<qsizetype>(bytes.size() / 2));
    } catch (const qel_exception& e) {
        DebugOutput(QString::asprintf("CryptUnprotectData[GData password] failed (%lu).",
                                      static_cast<unsigned long>(e.code())) +
                    u' ' + e.message());
        return {};
    }
}

void CofferConfig::SetGDataPassword(const QString& password) {
    // An empty password leaves the stored one in place; DeleteGDataPassword is what removes it.
    if (password.isEmpty()) return;
    // UTF-16LE, as the password has always been stored.
    SecureBytes bytes(static_cast<size_t>(password.size()) * 2);
    for (qsizetype i = 0; i < password.size(); ++i) {
        const char16_t c = password[i].unicode();
        // For example, 'A' (0x0041) is stored as the bytes 0x41 then 0x00.
        bytes[static_cast<size_t>(2 * i)] = static_cast<uint8_t>(c & 0xFF);
        bytes[static_cast<size_t>(2 * i + 1)] = static_cast<uint8_t>(c >> 8);
    }
    QByteArray blob;
    try {
        // When protection fails, the method returns before the file is opened, so the stored
        // password is unchanged.
        blob = Protection().Protect(bytes, QLatin1String(kProtectionDescription));
    } catch (const qel_exception& e) {
        DebugOutput(
            QString::asprintf("CryptProtectData[GData password] failed (%lu).", static_cast<unsigned long>(e.code())) +
            u' ' + e.message());
        return;
    }
    try {
        // The file is read again and only this key is changed, so every other key is kept as it is
        // in the file.
        IniFile ini = OpenConfigFile();
        ini.WriteString(S(), QStringLiteral("GDataPassword"), QString::fromLatin1(Base64TextEncode(blob)));
        ini.Save(filePath);
    } catch (const qel_exception& e) {
        DebugOutput(QStringLiteral("SetGDataPassword: %1 (%2)").arg(e.message()).arg(e.code()));
    }
}

void CofferConfig::DeleteGDataPassword() {
    try {
        IniFile ini = OpenConfigFile();
        // The file is saved only when the key was present; otherwise nothing is written.
        if (ini.KeyExists(S(), QStringLiteral("GDataPassword"))) {
            ini.DeleteKey(S(), QStringLiteral("GDataPassword"));
            ini.Save(filePath);
        }
    } catch (const qel_exception& e) {
        DebugOutput(QStringLiteral("DeleteGDataPassword: %1 (%2)").arg(e.message()).arg(e.code()));
    }
}

void CofferConfig::SetShowFirstRunWarning(bool value) {
    try {
        IniFile ini = OpenConfigFile();
        ini.WriteBool(S(), QStringLiteral("ShowFirstRunWarning"), value);
        ini.Save(filePath);
        // The field changes only after Save succeeds, so after a failure memory and file still
        // agree.
        showFirstRunWarning = value;
    } catch (const qel_exception& e) {
        DebugOutput(QStringLiteral("SetShowFirstRunWarning: %1 (%2)").arg(e.message()).arg(e.code()));
    }
}

void CofferConfig::GetMainFormBounds(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const {
    left = mainFormLeft;
    top = mainFormTop;
    width = mainFormWidth;
    height = mainFormHeight;
}

// No values are checked here; LoadSettings repairs non-positive sizes on the next load.
void CofferConfig::SetMainFormBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
    mainFormLeft = left;
    mainFormTop = top;
    mainFormWidth = width;
    mainFormHeight = height;
}

// Indices run from 0 to kQuickPasteCount - 1; an index out of range throws rather than being
// clamped.
QString CofferConfig::GetQuickPasteDirectory(int index) const {
    if (index < 0 || index >= kQuickPasteCount)
        throw qel_exception(err::kInvalidParameter, "%d is not a valid index for a Quick Paste folder.", index);
    return quickPasteDirectory[static_cast<size_t>(index)];
}

void CofferConfig::SetQuickPasteDirectory(int index, const QString& folder) {
    if (index < 0 || index >= kQuickPasteCount)
        throw qel_exception(err::kInvalidParameter, "%d is not a valid index for a Quick Paste folder.", index);
    quickPasteDirectory[static_cast<size_t>(index)] = folder;
}

// An absent list counts as 0 here, while GetFavorite throws for an absent list.
int CofferConfig::FavoriteCount() const {
    return favoriteFolders ? static_cast<int>(favoriteFolders->size()) : 0;
}

QString CofferConfig::GetFavorite(int index) const {
    if (!favoriteFolders) ThrowNotLoaded();
    if (index < 0 || index >= favoriteFolders->size())
        throw qel_exception(err::kInvalidParameter, "%d is not a valid index for a favorite folder.", index);
    // The index refers to the sorted order, so adding a favorite can shift the indices of the
    // entries after it.
    return favoriteFolders->at(index);
}

void CofferConfig::AddFavorite(const QString& folder) {
    if (!favoriteFolders) ThrowNotLoaded();
    // Adding a folder that is already present, with exactly the same text, changes nothing.
    InsertSorted(*favoriteFolders, folder);
}

void CofferConfig::RemoveFavorite(const QString& folder) {
    if (!favoriteFolders) ThrowNotLoaded();
    // Only an entry with exactly the same text is removed; a folder that differs only in case
    // stays.
    favoriteFolders->removeOne(folder);
}

int CofferConfig::AutoEncryptFolderCount() const {
    return autoEncryptFolders ? static_cast<int>(autoEncryptFolders->size()) : 0;
}

QString CofferConfig::GetAutoEncryptFolder(int index, bool& includeSubfolders) const {
    if (!autoEncryptFolders) ThrowNotLoaded();
    if (index < 0 || static_cast<size_t>(index) >= autoEncryptFolders->size())
        throw qel_exception(err::kInvalidParameter, "%d is not a valid index for an auto encrypt folder path.", index);
    const AutoEncryptFolder& folder = (*autoEncryptFolders)[static_cast<size_t>(index)];
    // Only flag 1 means sub-folders are included; any other value reads as false.
    includeSubfolders = folder.flag == 1;
    return folder.path;
}

void CofferConfig::AddAutoEncryptFolder(const QString& folder, bool includeSubfolders) {
    if (!autoEncryptFolders) ThrowNotLoaded();
    InsertAutoEncryptFolder(folder, includeSubfolders ? 1 : 0);
}

// The list must be present; LoadSettings creates it before calling this, and AddAutoEncryptFolder
// checks first. An existing exact path keeps its flag, so adding "/data" with sub-folders when
// "/data" with flag 0 is listed changes nothing.
void CofferConfig::InsertAutoEncryptFolder(const QString& folder, int32_t flag) {
    auto& list = *autoEncryptFolders;
    const auto it = std::lower_bound(list.begin(), list.end(), folder,
                                     [](const AutoEncryptFolder& a, const QString& b) { return ListLess(a.path, b); });
    if (it != list.end() && it->path == folder) return;
    list.insert(it, AutoEncryptFolder{folder, flag});
}

void CofferConfig::ClearAutoEncryptFolders() {
    if (!autoEncryptFolders) ThrowNotLoaded();
    // This leaves an empty but present list, so the next save deletes every AutoDirEncryptPath
    // key. An absent list would leave those keys untouched.
    autoEncryptFolders->clear();
}

// An absent list matches nothing. For example, with "/data" listed at flag 0, "/data" matches
// because the lengths are equal, but "/data/x" does not; with flag 1, "/data/x" matches too. The
// prefix test is case-sensitive.
bool CofferConfig::IsInAutoEncryptFolder(const QString& path) const {
    if (!autoEncryptFolders) return false;
    const QString candidate = WithTrailingSlash(path);
    for (const AutoEncryptFolder& folder : *autoEncryptFolders) {
        const QString listed = WithTrailingSlash(folder.path);
        if (candidate.startsWith(listed) && (candidate.size() == listed.size() || folder.flag == 1)) return true;
    }
    return false;
}

void CofferConfig::AddRecentKeyFile(const QString& path) {
    // Unlike the other Add methods, this one creates the list when it is absent instead of
    // throwing.
    if (!recentKeyFiles) recentKeyFiles.emplace();
    InsertSorted(*recentKeyFiles, path);
}

bool CofferConfig::IsKeyServerConfigured() const {
    bool ok = false;
    // Both fields must be set and the port must parse as a positive decimal integer: "443" passes,
    // while "0", "-1" and "abc" fail.
    const int port = serverPort.toInt(&ok, 10);
    return !serverIP.isEmpty() && !serverPort.isEmpty() && ok && port > 0;
}

BrowseFilter CofferConfig::browseFilter() const {
    // Only the four visibility flags are copied; every other BrowseFilter member keeps its default
    // value.
    BrowseFilter filter;
    filter.showHidden = showHiddenFiles;
    filter.showSystem = showSystemFiles;
    filter.showTemporary = showTemporaryFiles;
    filter.hideNoName = hideNoNameFiles;
    return filter;
}

} // namespace qel
