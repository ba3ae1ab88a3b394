// The cloud folder's core against rclone serving WebDAV on loopback: login,
// listing, uploads that send only ciphertext, downloads that decrypt, the
// conflict answers, cancel and cut, and the folder commands.
#include "DavServer.h"

#include "cloud/CloudPaths.h"
#include "cloud/CloudSession.h"
#include "cloud/CloudTransfer.h"
#include "cloud/NubridgeLibrary.h"
#include "core/QelException.h"
#include "fileops/EncryptedNames.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace qel;
using davtest::DavServer;
namespace fs = std::filesystem;

namespace {

// Converts a filesystem path for the QString-taking calls.
QString Q(const fs::path& p) { return QString::fromStdString(p.string()); }

class CloudCoreTest : public ::testing::Test {
protected:
    // The library's search folders are static, so they are set once for the suite.
    static void SetUpTestSuite() { NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)}); }

    void SetUp() override {
        // Each test encrypts with a new random key.
        ASSERT_TRUE(key.CreateRandomKey());
        fs::create_directories(server.scratch() / "tmp");
        // The upload's private copies go under TMPDIR; the test looks there.
        ::setenv("TMPDIR", (server.scratch() / "tmp").c_str(), 1);
        local = Q(server.scratch());
        // Open answers 0 when the login succeeds.
        ASSERT_EQ(session.Open(QString::fromStdString(server.url()), davtest::kUser, davtest::kPassword), 0u);
    }
    // Later tests and suites do not inherit this test's TMPDIR.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    CloudKeyCopy Copy(bool withKey = true) {
        CloudKeyCopy c;
        // With loaded false the copy carries no key; the key member stays default.
        c.loaded = withKey;
        if (withKey) c.key = key;
        return c;
    }

    // Uploads `names` of `folder` into the cloud folder, answering conflicts with `answers` in turn.
    std::unique_ptr<CloudUpload> Upload(QString folder, const QStringList& names, const QString& cloudFolder,
                                        CloudKeyCopy copy, bool cut = false) {
        auto entries = CloudUpload::CollectLocal(folder, names);
        auto job = std::make_unique<CloudUpload>(session, std::move(copy), folder, entries, cloudFolder, cut);
        // Each conflict is recorded; once `answers` runs out, a default-constructed answer is
        // given.
        job->askConflict = [this](const CloudConflict& c) {
            asked << c.fileName;
            lastConflict = c;
            return answers.isEmpty() ? CloudConflictAnswer{} : answers.takeFirst();
        };
        // run works to the end before returning, so outcome and counters are final here.
        job->run();
        return job;
    }
    std::unique_ptr<CloudDownload> Download(const QString& cloudFolder, const QStringList& names, const QString& to,
                                            CloudKeyCopy copy, bool cut = false, bool decrypt = true) {
        auto job = std::make_unique<CloudDownload>(session, std::move(copy), cloudFolder, names, to, cut, decrypt);
        job->askConflict = [this](const CloudConflict& c) {
            asked << c.fileName;
            lastConflict = c;
            return answers.isEmpty() ? CloudConflictAnswer{} : answers.takeFirst();
        };
        job->run();
        return job;
    }
    std::string Decrypted(const fs::path& encrypted) {
        const fs::path out = server.scratch() / "check.plain";
        // Removing the old output first keeps a failed decrypt from returning the previous check's
        // text.
        fs::remove(out);
        EXPECT_TRUE(key.DecryptAFile(encrypted.c_str(), out.c_str()));
        return davtest::readFile(out);
    }
    // No private copy folder of an upload is left.
    bool TempIsEmpty() {
        for (const auto& e : fs::directory_iterator(server.scratch() / "tmp"))
            if (e.path().filename().string().rfind("dvx-upload-", 0) == 0) return false;
        return true;
    }

    // Declared first, the server is destroyed last, after the session that talks to it.
    DavServer server;
    CloudSession session;
    CryptoModule key{false};
    QString local;
    QStringList asked;
    QList<CloudConflictAnswer> answers;
    CloudConflict lastConflict;
};

TEST(CloudPathsTest, PrefixesNamesAndSizes) {
    // The cloud prefix matches in any case, but only at the start of a path.
    EXPECT_TRUE(IsCloudPath("google docs:\\A"));
    EXPECT_FALSE(IsCloudPath("/home/Google Docs:"));
    EXPECT_EQ(StripCloudPrefix("Google Docs:"), "");
    EXPECT_EQ(StripCloudPrefix("Google Docs:\\Reports\\2011"), "\\Reports\\2011");
    EXPECT_EQ(StripCloudPrefix("/tmp/x"), "/tmp/x");
    // Slashes become backslashes, the trailing one is dropped, and the root becomes empty.
    EXPECT_EQ(CloudPathFromSlashes("/Reports/2011/"), "\\Reports\\2011");
    EXPECT_EQ(CloudPathFromSlashes("/"), "");
    EXPECT_EQ(CloudParent("\\Reports\\2011"), "\\Reports");
    EXPECT_EQ(CloudParent("\\Reports"), "");
    // Empty names, dot names, either separator and a control character are refused.
    for (const QString& bad : QStringList{"", ".", "..", "a/b", "a\\b", QString("a") + QChar(1)}) EXPECT_FALSE(IsPlainCloudName(bad));
    // 1024 still shows in bytes. 1536000 is 1500 KB, past 1024 KB, so it shows as 1536000 /
    // 1048576 ≈ 1.46, printed "1.5 MB". 3221225472 is 3 × 2^30, "3.0 GB".
    const std::pair<int64_t, const char*> sizes[] = {{999, "999 bytes"},       {1024, "1024 bytes"},
                                                     {1025, "1.0 KB"},         {1536000, "1.5 MB"},
                                                     {3221225472LL, "3.0 GB"}};
    for (auto [size, text] : sizes) EXPECT_EQ(CloudSizeText(size), text) << size;
}

// Asking whether the library is there loads it for good: an unload would
// leave the thread-local storage of libcurl's TLS stack dangling for every
// thread that used it (LeakSanitizer dies reading it at exit).
TEST(NubridgeLibraryTest, StaysLoadedOnceProbedAndBound) {
    // A folder that does not exist comes first; the search goes on to the real one.
    NubridgeLibrary::SetFolders({QStringLiteral("/nonexistent"), QStringLiteral(DVX_NUBRIDGE_DIR)});
    const QByteArray file = QByteArrayLiteral(DVX_NUBRIDGE_DIR) + "/libnubridge.so";
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(NubridgeLibrary::LoadsFrom(QStringLiteral("/nonexistent")));
        ASSERT_TRUE(NubridgeLibrary::Available());
        // RTLD_NOLOAD gives a handle only to a library already loaded, and dlclose just drops the
        // reference this call added.
        void* resident = ::dlopen(file.constData(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(resident, nullptr) << "unloaded after probe " << round;
        ::dlclose(resident);
    }
    ASSERT_NE(NubridgeLibrary::Bind().initializeAt, nullptr);
    EXPECT_EQ(NubridgeLibrary::Locate(), QString::fromUtf8(file));
    // The folder list is static, so it is put back for later tests.
    NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)});
}

// The window and dvx download through the same run: a server that answers
// with more than it listed, or without end where it listed no size, stops at
// the listed size or at the setting's limit, with the reason in the error.
TEST(CloudDownloadBoundsTest, AHostileServerStopsAtTheListedSizeOrTheLimit) {
    NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)});
    struct Case {
        const char* length;
        davtest::ScriptedServer::Answer get;
        const char* message;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {"<d:getcontentlength>15</d:getcontentlength>", {ok, "", false, 0, 0, 300u << 20, false},
         "Failed downloading file from Google Docs [The server sent more than the 15 bytes it listed for \\a.txt]"},
        {"", {ok, "", false, 0, 0, 0, true},
         "Failed downloading file from Google Docs [The server sent more than 2097152 bytes for \\a.txt, which it "
         "listed without a size]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each request is answered by its first line: GET gets the case's body, and anything else
        // gets a two-entry listing of the root and a.txt.
        davtest::ScriptedServer server([&](const std::string& line) {
            if (line.rfind("GET ", 0) == 0) return c.get;
            // a.txt is listed with a length of 15 in case one, and with no length in case two.
            const std::string file = std::string("<d:response><d:href>/a.txt</d:href><d:propstat><d:prop><d:resourcetype/>") +
                                     c.length + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            return davtest::ScriptedServer::Answer{
                "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n",
                "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/</d:href><d:propstat>"
                "<d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                "</d:propstat></d:response>" + file + "</d:multistatus>"};
        });
        QTemporaryDir target;
        CloudSession session;
        // 2u << 20 = 2097152, the limit named in the second message.
        session.SetUnlistedDownloadLimit(2u << 20);
        ASSERT_EQ(session.Open(QString::fromStdString(server.url()), "me", "pw"), 0u);
        session.FetchList();
        // An empty folder name means the root; decrypt false saves the bytes as sent.
        CloudDownload job(session, CloudKeyCopy{}, QString(), {QStringLiteral("a.txt")}, target.path(), false, false);
        job.run();
        EXPECT_EQ(job.outcome(), CloudTransfer::Outcome::Failed);
        EXPECT_EQ(job.errorCode(), 223u);
        EXPECT_EQ(job.errorMessage(), QString::fromUtf8(c.message));
        // A stopped download leaves no file, hidden or not.
        EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    }
}

// A server whose certificate is not to be trusted (self-signed, or made for
// another name) is named with the reason, for the window and dvx alike.
TEST(CloudTlsTest, ARefusedCertificateIsNamedWithItsHostAndReason) {
    NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)});
    struct Case {
        std::string names;
        bool trusted;
        const char* reason;
    };
    const Case cases[] = {
        {"IP:127.0.0.1,DNS:localhost", false, "self-signed certificate"},
        {"DNS:elsewhere.example", true, "no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        davtest::DavOptions options;
        options.tls = true;
        options.certificateNames = c.names;
        DavServer server(options);
        // Only the second case trusts the certificate, so its refusal comes from the name.
        if (c.trusted) ::setenv("NUBRIDGE_CA_FILE", server.certificate().c_str(), 1);
        CloudSession session;
        const QString url = QString::fromStdString(server.url());
        const QString host = url.mid(QStringLiteral("https://").size());
        try {
            session.Open(url, davtest::kUser, davtest::kPassword);
            ADD_FAILURE() << "signed in";
        } catch (const qel_exception& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("The certificate of the server %1 was not accepted").arg(host)))
                << qPrintable(e.message());
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.reason))) << qPrintable(e.message());
        }
        ::unsetenv("NUBRIDGE_CA_FILE");
        // A refused certificate leaves the session closed.
        EXPECT_FALSE(session.isOpen());
    }
}

TEST_F(CloudCoreTest, LoginLoopForgetsRefusedCredentialsAndAsksAgain) {
    struct User : CloudLoginUser {
        QStringList passwords;
        QStringList emailsShown;
        int refusals = 0;
        // Records the email shown before each answer.
        bool AskLogin(CloudCredentials& c) override {
            emailsShown << c.email;
            // Running out of passwords answers as a user who cancelled.
            if (passwords.isEmpty()) return false;
            c.email = davtest::kUser;
            c.password = passwords.takeFirst();
            return true;
        }
        void LoginRefused() override { ++refusals; }
    };
    CloudSession fresh;
    User user;
    // First a refused password, then the right one.
    user.passwords = {QStringLiteral("wrong"), QString::fromLatin1(davtest::kPassword)};
    CloudCredentials credentials;
    EnsureCloudSession(fresh, QString::fromStdString(server.url()), credentials, user);
    EXPECT_TRUE(fresh.isOpen());
    EXPECT_EQ(user.refusals, 1);
    // The second ask also shows an empty email, so the credentials were cleared after the refusal.
    EXPECT_EQ(user.emailsShown, QStringList({"", ""})); // the refused values left memory

    CloudSession other;
    CloudCredentials none;
    try {
        // `user` has no passwords left, so this login is cancelled.
        EnsureCloudSession(other, QString::fromStdString(server.url()), none, user);
        FAIL() << "a cancelled login opened a session";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), syserr::kCancelled);
    }
    EXPECT_FALSE(other.isOpen());
}

TEST_F(CloudCoreTest, ListingSplitsFoldersAndFilesIgnoringCaseAndSumsSizes) {
    // On the server "Docs" and "docs" are two folders.
    davtest::writeFile(server.root() / "Docs/one.txt", std::string(999, 'x'));
    davtest::writeFile(server.root() / "docs/two.txt", "2");
    davtest::writeFile(server.root() / "Docs/Sub/deep.txt", "d");
    davtest::writeFile(server.root() / "top.txt", "t");
    session.FetchList();
    const CloudFolderContent root = session.CollectCloudFolder("");
    // The root lists two folders and one file.
    EXPECT_EQ(root.folders.size(), 2u);
    ASSERT_EQ(root.files.size(), 1u);
    EXPECT_EQ(root.files[0].path, "top.txt");
    // "\\DOCS" matches both folders whatever their case: 2 files of 999 + 1 = 1000 bytes and one
    // subfolder.
    const CloudFolderContent docs = session.CollectCloudFolder("\\DOCS");
    EXPECT_EQ(docs.files.size(), 2u);
    EXPECT_EQ(docs.totalSize, 1000);
    ASSERT_EQ(docs.folders.size(), 1u);
    EXPECT_EQ(docs.folders[0].path, "Sub");
    // SubfolderNames keeps both spellings.
    EXPECT_EQ(session.SubfolderNames(""), QStringList({"Docs", "docs"}));
    // The index of every folder's sub-folders agrees with the one-folder answers.
    const QHash<QString, QStringList> index = session.SubfolderIndex();
    // The index is keyed by SubfolderKey, so lookups in any case agree with SubfolderNames.
    for (const QString& folder : {QString(), QStringLiteral("\\Docs"), QStringLiteral("\\DOCS\\sub")})
        EXPECT_EQ(index.value(CloudSession::SubfolderKey(folder)), session.SubfolderNames(folder)) << folder.toStdString();
}

TEST_F(CloudCoreTest, UploadSendsOnlyCiphertextAndLeavesNoCopies) {
    davtest::writeFile(server.scratch() / "report.doc", "plain report");
    davtest::writeFile(server.scratch() / "ready.doc.dvx", "already encrypted bytes");
    fs::create_directories(server.root() / "Reports");
    session.FetchList();
    auto job = Upload(local, {"report.doc", "ready.doc.dvx"}, "\\Reports", Copy());
    ASSERT_EQ(job->outcome(), CloudTransfer::Outcome::Done) << job->errorMessage().toStdString();
    // A plain file goes up encrypted under its name plus ".dvx".
    EXPECT_EQ(Decrypted(server.root() / "Reports/report.doc.dvx"), "plain report");
    // A file already ending in ".dvx" is sent as it is.
    EXPECT_EQ(davtest::readFile(server.root() / "Reports/ready.doc.dvx"), "already encrypted bytes");
    EXPECT_FALSE(fs::exists(server.root() / "Reports/report.doc"));
    // The source stays as it was, and no encrypted copy is left beside it.
    EXPECT_EQ(davtest::readFile(server.scratch() / "report.doc"), "plain report");
    EXPECT_FALSE(fs::exists(server.scratch() / "report.doc.dvx"));
    EXPECT_TRUE(TempIsEmpty());
    // After an upload the listing counts as stale until fetched again.
    EXPECT_TRUE(session.stale());

    // An encrypted file needs no key; a plain one cannot go without.
    auto noKey = Upload(local, {"ready.doc.dvx"}, "", Copy(false));
    EXPECT_EQ(noKey->outcome(), CloudTransfer::Outcome::Done);
    EXPECT_TRUE(fs::exists(server.root() / "ready.doc.dvx"));
    // A plain file with no key is not sent, and the run ends as Cancelled.
    auto refused = Upload(local, {"report.doc"}, "", Copy(false));
    EXPECT_EQ(refused->outcome(), CloudTransfer::Outcome::Cancelled);
    EXPECT_FALSE(fs::exists(server.root() / "report.doc.dvx"));
}

// An upload encrypts in the format of the setting, whatever the copied key
// object was last set to write; a download decrypts either format.
TEST_F(CloudCoreTest, UploadWritesTheFormatOfTheSettingAndDownloadReadsBoth) {
    struct Case {
        int setting;
        uint32_t keyObjectFormat;
    };
    // The key object's format differs from the setting in two cases and matches it in one.
    for (const Case c : {Case{2, 1}, Case{1, 2}, Case{2, 2}}) {
        SCOPED_TRACE(testing::Message() << "setting " << c.setting << ", key object " << c.keyObjectFormat);
        const std::string plain = "report in format " + std::to_string(c.setting) + std::string(200000, 'x');
        // Each case uses its own source folder and download folder.
        const std::string folder = "f" + std::to_string(c.setting) + std::to_string(c.keyObjectFormat);
        davtest::writeFile(server.scratch() / folder / "report.doc", plain);
        CloudKeyCopy copy = Copy();
        ASSERT_TRUE(copy.key.SetFileFormat(c.keyObjectFormat));
        // The copy's key object writes one format; fileFormat holds the setting the upload must
        // follow.
        copy.fileFormat = c.setting;
        session.FetchList();
        auto up = Upload(local + "/" + QString::fromStdString(folder), {"report.doc"}, "", std::move(copy));
        ASSERT_EQ(up->outcome(), CloudTransfer::Outcome::Done) << up->errorMessage().toStdString();
        const std::string sent = davtest::readFile(server.root() / "report.doc.dvx");
        // The format is read back from the bytes the server received.
        EXPECT_EQ(CryptoModule::FileFormatOf(reinterpret_cast<const uint8_t*>(sent.data()), uint32_t(sent.size())),
                  uint32_t(c.setting));

        session.FetchList();
        auto down = Download("", {"report.doc.dvx"}, local + "/" + QString::fromStdString(folder) + "/back", Copy());
        ASSERT_EQ(down->outcome(), CloudTransfer::Outcome::Done) << down->errorMessage().toStdString();
        EXPECT_EQ(davtest::readFile(server.scratch() / folder / "back/report.doc"), plain);
        // The download decrypted under the plain name, leaving no ".dvx".
        EXPECT_FALSE(fs::exists(server.scratch() / folder / "back/report.doc.dvx"));
    }
}

// A killed upload leaves its folder of encrypted copies; the next upload
// removes it, but not the folder of an upload still running (which holds it
// locked) nor anything merely named alike.
TEST_F(CloudCoreTest, NextUploadRemovesTheCopiesOfAKilledOne) {
    const fs::path tmp = server.scratch() / "tmp";
    // One folder left by a killed upload, one with an unlike name, and one held by a live upload.
    davtest::writeFile(tmp / "dvx-upload-Ab3xY9" / "0" / "report.doc.dvx", "left by a killed upload");
    davtest::writeFile(tmp / "dvx-upload-running" / "0" / "x.dvx", "a name of another kind");
    davtest::writeFile(tmp / "dvx-upload-Held42" / "0" / "y.dvx", "an upload still running");
    // The test holds an exclusive flock on the third folder for the whole run.
    const int held = ::open((tmp / "dvx-upload-Held42").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    davtest::writeFile(server.scratch() / "report.doc", "plain report");

    auto job = Upload(local, {"report.doc"}, "", Copy());
    ::close(held);
    ASSERT_EQ(job->outcome(), CloudTransfer::Outcome::Done) << job->errorMessage().toStdString();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the killed upload's folder is gone.
    EXPECT_EQ(left, (std::vector<std::string>{"dvx-upload-Held42", "dvx-upload-running"}));
    EXPECT_EQ(davtest::readFile(tmp / "dvx-upload-Held42" / "0" / "y.dvx"), "an upload still running");
}

TEST_F(CloudCoreTest, UploadedTreeComesBackAsTheSameFilesAndNamesDecryptInTheList) {
    davtest::writeFile(server.scratch() / "src/Tree/a.txt", "alpha");
    davtest::writeFile(server.scratch() / "src/Tree/Sub/b.txt", "beta");
    fs::create_directories(server.scratch() / "src/Tree/Empty");
    CloudKeyCopy copy = Copy();
    // With encryptNames, cloud file names are encrypted too.
    copy.encryptNames = true;
    session.FetchList();
    auto up = Upload(local + "/src", {"Tree"}, "", std::move(copy));
    ASSERT_EQ(up->outcome(), CloudTransfer::Outcome::Done) << up->errorMessage().toStdString();
    // Empty folders are made on the server as well.
    EXPECT_TRUE(fs::is_directory(server.root() / "Tree/Empty"));
    session.FetchList();
    const CloudFolderContent tree = session.CollectCloudFolder("\\Tree");
    ASSERT_EQ(tree.files.size(), 1u);
    QString name = tree.files[0].path;
    EXPECT_TRUE(name.startsWith("orv")) << name.toStdString();
    // The name decrypts in place to the uploaded ".dvx" name.
    ASSERT_TRUE(DecryptNameText(key, name));
    EXPECT_EQ(name, "a.txt.dvx");

    auto down = Download("", {"Tree"}, local + "/back", Copy());
    ASSERT_EQ(down->outcome(), CloudTransfer::Outcome::Done) << down->errorMessage().toStdString();
    EXPECT_EQ(davtest::readFile(server.scratch() / "back/Tree/a.txt"), "alpha");
    EXPECT_EQ(davtest::readFile(server.scratch() / "back/Tree/Sub/b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(server.scratch() / "back/Tree/Empty"));
    // The five entries are Tree, a.txt, Sub, b.txt and Empty, with no ".dvx" left over.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(server.scratch() / "back"), {}), 5);
}

// Names are the server's to give: an encrypted name that decrypts to a line
// break (or a slash) makes no file of that name, and one that does not
// decrypt keeps its content encrypted under its own name; the run says why.
TEST_F(CloudCoreTest, DownloadRefusesNamesThatDoNotDecryptToAFileName) {
    const fs::path plain = server.scratch() / "plain.txt";
    davtest::writeFile(plain, "secret");
    // EncryptNameText takes a path, and fileName keeps the last part: the encrypted form of
    // "evil\nname.txt".
    const QString evil = QFileInfo(EncryptNameText(key, QStringLiteral("/x/evil\nname.txt"))).fileName();
    const QString good = QFileInfo(EncryptNameText(key, QStringLiteral("/x/good.txt"))).fileName();
    // Begins like the encrypted names above but does not decrypt.
    const QString invalid = QStringLiteral("orv") + QString(22, u'A') + QStringLiteral("]].dvx");
    // Each name on the server holds the same ciphertext of "secret".
    for (const QString& name : {evil, good, invalid})
        ASSERT_TRUE(key.EncryptAFile(plain.c_str(), (server.root() / name.toStdString()).c_str()));
    session.FetchList();

    // An empty name list downloads the whole root, here all three files.
    auto down = Download("", {}, local + "/back", Copy());
    EXPECT_EQ(down->outcome(), CloudTransfer::Outcome::Failed);
    EXPECT_EQ(down->errorCode(), err::kInvalidFileName);
    EXPECT_TRUE(down->errorMessage().contains(QStringLiteral("does not decrypt to a usable file name")))
        << down->errorMessage().toStdString();
    // Two files stay encrypted: the evil name and the invalid one.
    EXPECT_TRUE(down->errorMessage().endsWith(QStringLiteral("2 file(s) stay encrypted")))
        << down->errorMessage().toStdString();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server.scratch() / "back")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // The good file arrives decrypted; the other two keep their server names.
    std::vector<std::string> expected{"good.txt", evil.toStdString(), invalid.toStdString()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Those two are what the server holds, encrypted.
    for (const QString& name : {evil, invalid})
        EXPECT_EQ(Decrypted(server.scratch() / "back" / name.toStdString()), "secret") << name.toStdString();
    EXPECT_EQ(davtest::readFile(server.scratch() / "back/good.txt"), "secret");
}

TEST_F(CloudCoreTest, ConflictAnswersDecideWhatIsSent) {
    struct Case {
        const char* name;
        QList<CloudConflictAnswer> answers;
        int questions;
        CloudTransfer::Outcome outcome;
        // Each case starts with the server holding "old" and the local files holding "new".
        const char* first;  // the cloud content of a.txt.dvx afterwards ("old" or "new")
        const char* second; // of b.txt.dvx
    };
    using C = CloudConflictChoice;
    const Case cases[] = {
        {"skip then replace", {{C::Skip, false}, {C::Replace, false}}, 2, CloudTransfer::Outcome::Done, "old", "new"},
        {"skip for all", {{C::Skip, true}}, 1, CloudTransfer::Outcome::Cancelled, "old", "old"},
        {"replace for all", {{C::Replace, true}}, 1, CloudTransfer::Outcome::Done, "new", "new"},
        {"cancel", {{C::Cancel, false}}, 1, CloudTransfer::Outcome::Cancelled, "old", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = server.scratch() / "conflict";
        // The local folder is rebuilt for each case.
        fs::remove_all(folder);
        for (const char* n : {"a.txt", "b.txt"}) {
            davtest::writeFile(folder / n, "old");
            // The server copy encrypts "old", and then the local file is rewritten to "new".
            ASSERT_TRUE(key.EncryptAFile((folder / n).c_str(), (server.root() / (std::string(n) + ".dvx")).c_str()));
            davtest::writeFile(folder / n, "new");
        }
        asked.clear();
        answers = c.answers;
        auto job = Upload(Q(folder), {"a.txt", "b.txt"}, "", Copy());
        EXPECT_EQ(job->outcome(), c.outcome) << job->errorMessage().toStdString();
        EXPECT_EQ(asked.size(), c.questions);
        // A conflict in the root is shown with the folder named "Google Docs Root".
        EXPECT_EQ(lastConflict.folder, "Google Docs Root");
        EXPECT_EQ(Decrypted(server.root() / "a.txt.dvx"), c.first);
        EXPECT_EQ(Decrypted(server.root() / "b.txt.dvx"), c.second);
        // No run, cancelled or not, leaves its private copies behind.
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(CloudCoreTest, CutRemovesLocalSourcesOnlyAfterTheWholeUpload) {
    davtest::writeFile(server.scratch() / "cut/Folder/a.txt", "a");
    davtest::writeFile(server.scratch() / "cut/b.txt", "b");
    session.FetchList();
    // With cut, the sources go only after everything is sent.
    auto job = Upload(local + "/cut", {"Folder", "b.txt"}, "", Copy(), true);
    ASSERT_EQ(job->outcome(), CloudTransfer::Outcome::Done) << job->errorMessage().toStdString();
    EXPECT_FALSE(fs::exists(server.scratch() / "cut/Folder"));
    EXPECT_FALSE(fs::exists(server.scratch() / "cut/b.txt"));
    EXPECT_EQ(Decrypted(server.root() / "Folder/a.txt.dvx"), "a");

    // A failing upload (the server is gone) leaves every source.
    davtest::writeFile(server.scratch() / "cut/c.txt", "c");
    // The server is gone, so the next run fails already at the listing.
    server.kill();
    auto failed = Upload(local + "/cut", {"c.txt"}, "", Copy(), true);
    EXPECT_EQ(failed->outcome(), CloudTransfer::Outcome::Failed);
    EXPECT_TRUE(failed->errorMessage().startsWith("GDataGetDocumentList failed [")) << failed->errorMessage().toStdString();
    // A failed cut keeps its source and leaves no copies.
    EXPECT_EQ(davtest::readFile(server.scratch() / "cut/c.txt"), "c");
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(CloudCoreTest, DownloadDecryptsUnlessAskedNotToOrIntoAnAutoEncryptFolder) {
    davtest::writeFile(server.scratch() / "report.doc", "plain");
    ASSERT_TRUE(key.EncryptAFile((server.scratch() / "report.doc").c_str(), (server.root() / "report.doc.dvx").c_str()));
    // Only the server holds the file now, encrypted.
    fs::remove(server.scratch() / "report.doc");
    session.FetchList();

    auto plain = Download("", {"report.doc.dvx"}, local + "/plain", Copy());
    ASSERT_EQ(plain->outcome(), CloudTransfer::Outcome::Done) << plain->errorMessage().toStdString();
    EXPECT_EQ(davtest::readFile(server.scratch() / "plain/report.doc"), "plain");
    EXPECT_FALSE(fs::exists(server.scratch() / "plain/report.doc.dvx"));

    CloudKeyCopy off = Copy(false);
    // No key and no automatic decrypt keep the download encrypted.
    off.autoDecryptDownloads = false;
    fs::create_directories(server.scratch() / "kept");
    auto kept = Download("", {"report.doc.dvx"}, local + "/kept", std::move(off));
    ASSERT_EQ(kept->outcome(), CloudTransfer::Outcome::Done) << kept->errorMessage().toStdString();
    EXPECT_TRUE(fs::exists(server.scratch() / "kept/report.doc.dvx"));

    CloudKeyCopy watched = Copy();
    // A download into a folder under an auto-encrypt folder stays encrypted, even with a key.
    watched.autoEncryptFolders.push_back({local + "/watched", 1});
    fs::create_directories(server.scratch() / "watched/in");
    auto stays = Download("", {"report.doc.dvx"}, local + "/watched/in", std::move(watched));
    ASSERT_EQ(stays->outcome(), CloudTransfer::Outcome::Done);
    EXPECT_TRUE(fs::exists(server.scratch() / "watched/in/report.doc.dvx"));
    EXPECT_FALSE(fs::exists(server.scratch() / "watched/in/report.doc"));

    // No key opens it: it stays encrypted and the run says so, asking nobody.
    CloudKeyCopy other = Copy();
    // A new random key on the copy cannot open the file.
    ASSERT_TRUE(other.key.CreateRandomKey());
    auto wrong = Download("", {"report.doc.dvx"}, local + "/wrong", std::move(other));
    EXPECT_EQ(wrong->outcome(), CloudTransfer::Outcome::Failed);
    // The file is counted as undecrypted, and it stays encrypted.
    EXPECT_EQ(wrong->undecrypted().size(), 1);
    EXPECT_TRUE(fs::exists(server.scratch() / "wrong/report.doc.dvx"));
}

TEST_F(CloudCoreTest, DownloadConflictIsOnTheDecryptedNameAndCutRemovesTheOriginal) {
    davtest::writeFile(server.scratch() / "report.doc", "cloud");
    ASSERT_TRUE(key.EncryptAFile((server.scratch() / "report.doc").c_str(), (server.root() / "report.doc.dvx").c_str()));
    // The local file under the decrypted name now differs from the cloud's.
    davtest::writeFile(server.scratch() / "report.doc", "local");
    session.FetchList();

    answers = {{CloudConflictChoice::Skip, false}};
    auto skipped = Download("", {"report.doc.dvx"}, local, Copy());
    // Skipping the only file leaves nothing to download, so the run is Cancelled.
    EXPECT_EQ(skipped->outcome(), CloudTransfer::Outcome::Cancelled); // nothing left to download
    // The conflict is asked about the decrypted name, not the ".dvx" one.
    EXPECT_EQ(asked, QStringList{"report.doc"});
    EXPECT_EQ(davtest::readFile(server.scratch() / "report.doc"), "local");
    EXPECT_TRUE(fs::exists(server.root() / "report.doc.dvx"));

    answers = {{CloudConflictChoice::Replace, false}};
    auto replaced = Download("", {"report.doc.dvx"}, local, Copy(), true);
    ASSERT_EQ(replaced->outcome(), CloudTransfer::Outcome::Done) << replaced->errorMessage().toStdString();
    EXPECT_EQ(davtest::readFile(server.scratch() / "report.doc"), "cloud");
    // With cut, no ".dvx" is left locally, and the cloud original is removed.
    EXPECT_FALSE(fs::exists(server.scratch() / "report.doc.dvx"));
    EXPECT_FALSE(fs::exists(server.root() / "report.doc.dvx"));
}

TEST_F(CloudCoreTest, CancelDuringASlowUploadLeavesNoCopiesAndKeepsCutSources) {
    // A separate, slow server gives cancel the time to come mid-upload.
    DavServer slow(davtest::DavOptions{false, "2M"});
    CloudSession s;
    ASSERT_EQ(s.Open(QString::fromStdString(slow.url()), davtest::kUser, davtest::kPassword), 0u);
    const fs::path folder = server.scratch() / "slow";
    // Three files of 1 MiB (1 << 20 bytes).
    for (int i = 0; i < 3; ++i) davtest::writeFile(folder / ("f" + std::to_string(i)), std::string(1 << 20, 'x'));
    QString from = Q(folder);
    auto entries = CloudUpload::CollectLocal(from, {"f0", "f1", "f2"});
    CloudUpload job(s, Copy(), from, entries, "", true);
    // The callback cancels from inside the run.
    job.onProgress = [&job](const CloudProgress& p) {
        if (p.kind == 4) job.cancel();
    };
    job.run();
    EXPECT_EQ(job.outcome(), CloudTransfer::Outcome::Cancelled);
    // At most one file went up before the cancel.
    EXPECT_LE(job.transferred(), 1);
    EXPECT_TRUE(fs::exists(folder / "f0"));
    // The cut is not carried out, because the upload did not finish.
    EXPECT_TRUE(fs::exists(folder / "f2"));
    // The cancel leaves no private copies.
    EXPECT_TRUE(TempIsEmpty()) << job.errorMessage().toStdString();
}

TEST_F(CloudCoreTest, FolderCommandsRenameDeleteAndCreate) {
    davtest::writeFile(server.root() / "Reports/a.txt", "a");
    davtest::writeFile(server.root() / "Reports/b.txt", "b");
    davtest::writeFile(server.root() / "Other/c.txt", "c");
    session.FetchList();

    EXPECT_FALSE(session.CreateCloudFolder("", "Reports")); // already there: nothing
    EXPECT_TRUE(session.CreateCloudFolder("\\Reports", "2011"));
    EXPECT_TRUE(fs::is_directory(server.root() / "Reports/2011"));
    try {
        // A name with a backslash would make more than one folder and is refused.
        session.CreateCloudFolder("", "A\\B");
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), syserr::kCancelled);
        EXPECT_EQ(e.message(), CloudSession::kOneFolderAtATime);
    }

    // The service refuses to rename onto a taken name: the old name stays.
    session.FetchList();
    // The listing was fetched again, so the rename sees the new folder state.
    EXPECT_THROW(session.RenameCloudItem("\\Reports\\a.txt", "b.txt"), qel_exception);
    EXPECT_EQ(davtest::readFile(server.root() / "Reports/a.txt"), "a");
    session.RenameCloudItem("\\Reports\\a.txt", "renamed.txt");
    EXPECT_TRUE(fs::exists(server.root() / "Reports/renamed.txt"));

    // The root with nothing selected: every document and folder goes.
    session.FetchList();
    // With true and everything in the root selected, every document and folder is deleted.
    session.DeleteCloudItems("", session.CollectCloudItems(""), true);
    EXPECT_TRUE(fs::is_empty(server.root()));
}

} // namespace
