#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel {

class DataProtection;
class IniFile;
struct BrowseFilter;

// Every persistent setting of the program, held in memory and kept in
// $XDG_CONFIG_HOME/Orv/Drovanix/Drovanix.ini. One object per process (see
// Config()), loaded before the main window is built and saved at exit; the
// rest of the program reads and changes the fields directly and calls the
// accessors. Used on the user-interface thread only; worker threads get
// copies of what they need.
//
// The load and save operations return false and keep the code and text of a
// failure in errorCode and errorText; the list and index accessors raise
// qel_exception. Each operation reads the file afresh and writes it back in
// one piece, so keys written by someone else in between are not lost and a
// failed save leaves the previous file whole.
class CofferConfig {
public:
    struct AutoEncryptFolder {
        QString path;
        int32_t flag = 0; // 1: sub-folders included
    };

    static inline const QString kConfigSection = QStringLiteral("Config");
    static inline const QString kFavoritesSection = QStringLiteral("Favorite Folders");
    static constexpr int kQuickPasteCount = 5;

    // `protection` protects the remembered cloud password; null means the
    // desktop's Secret Service. Not owned.
    explicit CofferConfig(DataProtection* protection = nullptr);
    ~CofferConfig();
    CofferConfig(const CofferConfig&) = delete;
    CofferConfig& operator=(const CofferConfig&) = delete;

    bool LoadSettings();
    bool SaveSettings();
    bool LoadFavorites();
    bool SaveFavorites();

    // The remembered cloud password, or empty. Failures go to the debug
    // output only, as do those of the three operations after it.
    QString GetGDataPassword();
    void SetGDataPassword(const QString& password);
    void DeleteGDataPassword();
    void SetShowFirstRunWarning(bool value);

    void GetMainFormBounds(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const;
    void SetMainFormBounds(int32_t left, int32_t top, int32_t width, int32_t height);

    QString GetQuickPasteDirectory(int index) const;
    void SetQuickPasteDirectory(int index, const QString& folder);

    int FavoriteCount() const;
    QString GetFavorite(int index) const;
    void AddFavorite(const QString& folder);
    void RemoveFavorite(const QString& folder);

    int AutoEncryptFolderCount() const;
    QString GetAutoEncryptFolder(int index, bool& includeSubfolders) const;
    void AddAutoEncryptFolder(const QString& folder, bool includeSubfolders);
    void ClearAutoEncryptFolders();
    bool IsInAutoEncryptFolder(const QString& path) const;

    // Keeps recentKeyFiles sorted and free of duplicates.
    void AddRecentKeyFile(const QString& path);

    bool IsKeyServerConfigured() const;

    // $XDG_CONFIG_HOME/Orv/Drovanix/Drovanix.ini, or empty when there is no
    // home folder.
    static QString DefaultFilePath();

    // Set by every load and save.
    QString filePath;
    QString errorText;
    uint32_t errorCode = 0;

    bool viewFileDetails = true;
    bool saveSettingsOnExit = true;
    bool toolbarVisible = true;
    bool sortAscending = true;
    bool decryptSubfolders = true;
    bool encryptSubfolders = true;
    bool showHiddenFiles = true;
    bool showSystemFiles = true;
    bool showTemporaryFiles = true;
    bool encryptFileName = false;
    bool autoStart = true;
    bool displayExitTrayNote = true;
    bool autoUpdate = true;
    bool autoDecryptDownloads = true;
    bool saveGDataPassword = false;
    bool displayTips = true;
    bool toolbarCaptions = true;
    bool showFirstRunWarning = true;
    bool hideNoNameFiles = true;
    // What the file lists, the folder tree and uploads show of a folder.
    BrowseFilter browseFilter() const;
    // Drop the loaded key when the session locks, as when the machine
    // sleeps: a locked screen is a machine left alone too.
    bool unloadKeyOnLock = true;
    // Open the tabs of the last exit again, each on its folder.
    bool restoreTabs = true;
    // The folders of the tabs at the last exit, in order, and the one in front.
    QStringList tabFolders;
    int32_t activeTab = 0;

    int32_t mainFormLeft = 0;
    int32_t mainFormTop = 0;
    int32_t mainFormWidth = 640;
    int32_t mainFormHeight = 480;
    // Whether the file held the window's size: false on a first start, when
    // the window picks a size for the screen instead.
    bool mainFormSizeStored = false;
    int32_t fontColor = 0;
    int32_t sortColumn = 0;
    int32_t splitterPosition = 200;
    int32_t encryptReadOnlyFiles = 0;
    int32_t keyTimeout = 0;
    int32_t deletionMode = 1;
    int32_t shredMode = 1;
    // The format new encrypted files are written in: 1, the original one
    // that every installation reads; 2, authenticated (docs/file-format-2.md).
    int32_t fileFormat = 1;
    int32_t fontSize = 8;
    int32_t dirListHeight = 30;

    QString keyFilename;
    std::array<QString, kQuickPasteCount> quickPasteDirectory;
    // The root of the file system plays the system drive's root.
    QString startDirectory = QStringLiteral("/");
    QString fontName;
    QString googleEmailAddress;
    QString serverIP;
    QString serverPort;
    // The SHA-256 fingerprint that a TLS key server's certificate must have
    // (empty: the system's trust store decides).
    QString keyServerCertSHA256;
    // The base address of the documents service (a WebDAV server) behind
    // the cloud folder.
    QString gDataServiceURL;

    // A cloud download of a file the server lists without a size stops at
    // this many MiB (a listed size is the bound otherwise); read only.
    static constexpr int kDefaultUnlistedDownloadLimitMB = 16384;
    int unlistedDownloadLimitMB = kDefaultUnlistedDownloadLimitMB;

    // Read at load for the card code: card keys written with raw blocks.
    bool orvCardRawEncrypt = false;
    // Card configuration passwords (comma lists of 6 hexadecimal digits)
    // and the contactless card's reader; read only, never written back.
    QString pellcardConfigPasswords;
    QString pellcardRFConfigPasswords;
    QString pellcardRFReader = QStringLiteral("CCSRF");

    // Absent until loaded. Sorted ignoring case; only exact duplicates are
    // dropped, since Linux paths that differ in case are different folders.
    std::optional<QStringList> favoriteFolders;
    std::optional<std::vector<AutoEncryptFolder>> autoEncryptFolders;
    std::optional<QStringList> recentKeyFiles;

private:
    // Finds (or, when its folder can be made, creates) the file, stores its
    // path and reads it. Raises qel_exception.
    IniFile OpenConfigFile();
    template <class F> bool Guarded(F&& operation);
    // Keeps the stored flag as it is: only 1 means "with sub-folders", but
    // another value is written back unchanged.
    void InsertAutoEncryptFolder(const QString& folder, int32_t flag);
    DataProtection& Protection();

    DataProtection* m_protection;
    std::unique_ptr<DataProtection> m_ownProtection;
};

// The process's one settings object.
CofferConfig& Config();

} // namespace qel
