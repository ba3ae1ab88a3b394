// The order of a file list: folders above files in both directions and for
// every column, sizes past 4 GB, files without a decrypted name first, and
// numbers inside names compared by value. The rows come from a folder the
// test builds and lists the way a tab lists it.

#include "gui/browser/FileListModel.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FolderEnumerator.h"

#include <qel/CryptoModule.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Creates a file of the given size whose modification time lies the given number of days before
// now. A failed check returns only from this helper, but QTest has already recorded the failure
// for the running test.
void MakeFile(const QString& path, qint64 size, int daysAgo) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Sparse: a 5 GB file costs nothing on disk.
    QVERIFY(f.resize(size));
    // The time is set after the resize, because resizing the file changes its modification time.
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-daysAgo), QFileDevice::FileModificationTime));
}

// Folders get their time through utimensat on the path instead of through a QFile, which is why
// this helper is separate from MakeFile.
void SetFolderTime(const QString& path, int daysAgo) {
    // For example, daysAgo 9 gives now minus 777600 seconds. Both the access time and the
    // modification time take this value, and flags 0 follows symlinks.
    const timespec when{time(nullptr) - daysAgo * 86400L, 0};
    const timespec times[2] = {when, when};
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

} // namespace

class FileListModelTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Every test reads this key. The model's key provider returns its address, so it has to live
    // as long as the test object.
    qel::CryptoModule m_key;

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        // The key must be set before the two EncryptNameText calls below, since they produce the
        // names on disk.
        QVERIFY(m_key.SetCipherKey(key, sizeof key));
        const QString d = m_dir.path();
        QVERIFY(QDir(d).mkdir("Alpha"));
        QVERIFY(QDir(d).mkdir("beta"));
        // Sizes and ages are chosen so that no two columns give the same order. By age, oldest
        // first: file10.log (5 days, 300), Alpha.pdf (4, 200), File1.txt (3, 10), zeta.doc (2,
        // 100), file2.txt (1, 5000000000).
        MakeFile(d + "/File1.txt", 10, 3);
        MakeFile(d + "/file2.txt", 5000000000LL, 1);
        MakeFile(d + "/file10.log", 300, 5);
        MakeFile(qel::EncryptNameText(m_key, d + "/zeta.doc"), 100, 2);
        MakeFile(qel::EncryptNameText(m_key, d + "/Alpha.pdf"), 200, 4);
        // The older folder is the second by name.
        SetFolderTime(d + "/Alpha", 1);
        SetFolderTime(d + "/beta", 9);
    }

    // Each row gives the sort column and direction, the column whose display text is read, and the
    // texts expected from it in order. Rows whose text is not in the list are skipped.
    void sortsFoldersFirstAndFilesByColumn_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<int>("shown");
        QTest::addColumn<QStringList>("expected");
        using M = FileListModel;
        const QStringList folders{"Alpha", "beta"};
        // A numeric compare puts 2 before 10. A plain string compare would list file10.log before
        // file2.txt. The encrypted names on disk are not in the list, so they are filtered out.
        QTest::newRow("name, numbers by value") << int(M::ColName) << true << int(M::ColName)
                                                << (folders + QStringList{"File1.txt", "file2.txt", "file10.log"});
        QTest::newRow("name descending") << int(M::ColName) << false << int(M::ColName)
                                         << QStringList{"beta", "Alpha", "file10.log", "file2.txt", "File1.txt"};
        // Folders show an empty size, so the two "" come first. 5000000000 does not fit in 32
        // bits.
        QTest::newRow("size, past 4 GB") << int(M::ColSize) << true << int(M::ColSize)
                                         << QStringList{"", "", "10", "100", "200", "300", "5000000000"};
        QTest::newRow("size descending, folders still first")
            << int(M::ColSize) << false << int(M::ColSize)
            << QStringList{"", "", "5000000000", "300", "200", "100", "10"};
        // Folders have no size, so sorting by size orders them by name.
        QTest::newRow("size, folders by name") << int(M::ColSize) << true << int(M::ColName) << folders;
        // Five rows have no decrypted name: the two folders and the three plain files. In
        // descending order the folders stay on top and the three plain files move to the end.
        QTest::newRow("decrypted name, none first") << int(M::ColDecryptedName) << true << int(M::ColDecryptedName)
                                                    << QStringList{"", "", "", "", "", "Alpha.pdf.dvx", "zeta.doc.dvx"};
        QTest::newRow("decrypted name descending") << int(M::ColDecryptedName) << false << int(M::ColDecryptedName)
                                                   << QStringList{"", "", "zeta.doc.dvx", "Alpha.pdf.dvx", "", "", ""};
        // The types of the two encrypted files come from their decrypted names (.doc, .pdf), not
        // from the names on disk.
        QTest::newRow("type, of the decrypted name") << int(M::ColType) << true << int(M::ColType)
                                                     << QStringList{"", "", ".doc", ".log", ".pdf", ".txt", ".txt"};
        QTest::newRow("modified, folders by time too") << int(M::ColModified) << true << int(M::ColSize)
                                                       << QStringList{"", "", "300", "200", "10", "100", "5000000000"};
        QTest::newRow("modified, older folder first")
            << int(M::ColModified) << true << int(M::ColName) << QStringList{"beta", "Alpha"};
        // Newest first: Alpha (1 day) comes before beta (9 days), and file2.txt is the newest
        // file.
        QTest::newRow("modified descending")
            << int(M::ColModified) << false << int(M::ColName) << QStringList{"Alpha", "beta", "file2.txt"};
    }

    void sortsFoldersFirstAndFilesByColumn() {
        QFETCH(int, column);
        QFETCH(bool, ascending);
        QFETCH(int, shown);
        QFETCH(QStringList, expected);

        std::vector<qel::DirectoryEntry> folders, files;
        int64_t bytes = 0;
        // The test expects a zero return. The byte total is not checked.
        QCOMPARE(qel::EnumerateFolder(m_dir.path(), &folders, &files, bytes, qel::EnumerationMode::Browse), 0u);
        FileListModel model;
        model.setKeyProvider([this] { return &m_key; });
        model.setEntries(m_dir.path(), FileListModel::MakeEntries(folders, files));
        // From the opposite order, so that no row is in place by chance.
        model.sortBy(column == FileListModel::ColName ? FileListModel::ColSize : FileListModel::ColName, !ascending);
        model.sortBy(column, ascending);

        // The rows the table names, in the order the list shows them.
        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QString text = model.data(model.index(row, shown), Qt::DisplayRole).toString();
            // A text that is in the list is kept each time it appears, so repeated "" rows all
            // count.
            if (expected.contains(text)) texts.append(text);
        }
        QCOMPARE(texts, expected);
        // The sort column's caption carries the direction.
        QCOMPARE(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
                 FileListModel::ColumnCaption(column) + (ascending ? " ^" : " v"));
    }

    // With no key provider set, every row's decrypted name is empty.
    void withoutKeyNoNameIsDecrypted() {
        std::vector<qel::DirectoryEntry> folders, files;
        int64_t bytes = 0;
        qel::EnumerateFolder(m_dir.path(), &folders, &files, bytes, qel::EnumerationMode::Browse);
        FileListModel model;
        model.setEntries(m_dir.path(), FileListModel::MakeEntries(folders, files));
        for (int row = 0; row < model.rowCount(); ++row)
            QCOMPARE(model.data(model.index(row, FileListModel::ColDecryptedName), Qt::DisplayRole).toString(),
                     QString());
        // Loading a key afterwards shows the names.
        model.setKeyProvider([this] { return &m_key; });
        // keyChanged makes the model read the names again with the key that is now provided.
        model.keyChanged();
        QStringList names;
        for (int row = 0; row < model.rowCount(); ++row)
            names.append(model.data(model.index(row, FileListModel::ColDecryptedName), Qt::DisplayRole).toString());
        // Empty entries are dropped and the rest sorted, so the check does not depend on row
        // order.
        names.removeAll(QString());
        names.sort();
        QCOMPARE(names, (QStringList{"Alpha.pdf.dvx", "zeta.doc.dvx"}));
        // No sort is requested here, so row 0 is the first row in the order setEntries keeps.
        QCOMPARE(model.data(model.index(0, FileListModel::ColName), FileListModel::KindRole).toInt(), 0x40);
    }
};

// QTEST_MAIN provides main. The moc include is needed because the Q_OBJECT class is declared in
// this .cpp.
QTEST_MAIN(FileListModelTest)
#include "test_FileListModel.moc"
