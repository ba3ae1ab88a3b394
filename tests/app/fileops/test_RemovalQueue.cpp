// Plaintexts waiting for one disk flush that serves many files: what a
// failure at flush time leaves behind.

#include "FileFixture.h"
#include "TestHost.h"

#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/FileProtection.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TShredFile.h"

#include <qel/SystemError.h>

#include <QProcess>
#include <QThread>

#include <sys/xattr.h>

namespace {

const uint8_t kKey[32] = {5, 4, 3, 2, 1};

class Queue : public FileFixture {
protected:
    void SetUp() override { host.SetKey(kKey, 32); }
    QString File(int i) const { return PathOf(QStringLiteral("f%1").arg(i, 3, 10, QChar(u'0'))); }
    void MakeFiles(int n) {
        for (int i = 0; i < n; ++i) Make(QFileInfo(File(i)).fileName(), Content(300, i));
    }
    void Encrypt(int i, qel::RemovalQueue& queue) {
        qel::FileProtection(host).EncryptWithLoadedKey(File(i), true, &shredder, &queue);
    }
    void Decrypt(int i, qel::RemovalQueue& queue) {
        QString plain;
        qel::FileProtection(host).DecryptFileInPlace(host.key, File(i) + QStringLiteral(".dvx"), plain, &queue);
    }
    static bool HasRecord(const QString& path) {
        char probe[1];
        return ::lgetxattr(QFile::encodeName(path).constData(), "user.drovanix.work", probe, 0) >= 0;
    }
    // 0: plain only, 1: encrypted only, 2: both (never acceptable after a flush), 3: neither.
    int Form(int i) const {
        const bool plain = Exists(File(i)), encrypted = Exists(File(i) + QStringLiteral(".dvx"));
        return plain && encrypted ? 2 : plain ? 0 : encrypted ? 1 : 3;
    }

    TestHost host;
    qel::TShredFile shredder{1, 0};
};

TEST_F(Queue, OneFlushServesManyFiles) {
    MakeFiles(300);
    const int before = qel::RemovalQueue::syncCountForTesting();
    const int folderSyncs = qel::RemovalQueue::folderSyncCountForTesting();
    {
        qel::RemovalQueue queue(shredder, 64);
        qel::BatchWalk(host).EncryptFolder(dir.path(), &shredder, &queue);
        queue.Flush();
    }
    // Two flushes a round: the outputs, then the marks that their shredding
    // begins. The removals of a round go to the disk with the next round's
    // flush, and the last ones with one flush of the folder.
    EXPECT_LE(qel::RemovalQueue::syncCountForTesting() - before, 10);
    EXPECT_EQ(qel::RemovalQueue::folderSyncCountForTesting() - folderSyncs, 1);

    for (int i = 0; i < 300; ++i) EXPECT_EQ(Form(i), 1) << i;
    host.steps = 0;
    const int decrypting = qel::RemovalQueue::syncCountForTesting();
    {
        qel::RemovalQueue queue(shredder, 64);
        qel::BatchWalk(host).DecryptFolder(dir.path(), &queue);
        queue.Flush();
    }
    EXPECT_LE(qel::RemovalQueue::syncCountForTesting() - decrypting, 10);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(Form(i), 0) << i;
        EXPECT_EQ(Read(File(i)), Content(300, i)) << i;
    }
}

// A host that asks for a stop once `stopAt` files are done.
class StoppingHost : public TestHost {
public:
    bool stopRequested() const override { return stopAt > 0 && steps >= stopAt; }
    uint32_t stopAt = 0;
};

// A batch's queue counts a file as done when its plaintext is gone, and
// hears a stop before the next plaintext is shredded, not after the whole
// queue: the files not yet shredded are as they were, none in both forms.
// Decryptions cost no shredding and are finished.
TEST_F(Queue, ABatchQueueCountsFinishedFilesAndStopsBeforeTheNextShred) {
    MakeFiles(50);
    StoppingHost batch;
    batch.SetKey(kKey, 32);
    batch.stopAt = 10;
    uint32_t code = 0;
    {
        qel::RemovalQueue queue(shredder, 1024, &batch);
        code = CodeOf([&] {
            for (int i = 0; i < 50; ++i) qel::FileProtection(batch).EncryptWithLoadedKey(File(i), true, &shredder, &queue);
            queue.Flush();
        });
    }
    EXPECT_EQ(code, qel::syserr::kCancelled);
    EXPECT_EQ(batch.steps, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Form(i), 1) << i;
    for (int i = 10; i < 50; ++i) {
        EXPECT_EQ(Form(i), 0) << i;
        EXPECT_EQ(Read(File(i)), Content(300, i)) << i;
    }

    // Stopped before the flush began: nothing queued is shredded.
    StoppingHost stopped;
    stopped.SetKey(kKey, 32);
    stopped.steps = stopped.stopAt = 1;
    {
        qel::RemovalQueue queue(shredder, 1024, &stopped);
        EXPECT_EQ(CodeOf([&] {
                      for (int i = 10; i < 20; ++i)
                          qel::FileProtection(stopped).EncryptWithLoadedKey(File(i), true, &shredder, &queue);
                      queue.Flush();
                  }),
                  qel::syserr::kCancelled);
    }
    EXPECT_EQ(stopped.steps, 1u);
    for (int i = 10; i < 50; ++i) EXPECT_EQ(Form(i), 0) << i;

    StoppingHost decrypting;
    decrypting.SetKey(kKey, 32);
    decrypting.stopAt = 3;
    {
        qel::RemovalQueue queue(shredder, 1024, &decrypting);
        for (int i = 0; i < 10; ++i) {
            QString plain;
            qel::FileProtection(decrypting).DecryptFileInPlace(decrypting.key, File(i) + QStringLiteral(".dvx"), plain,
                                                               &queue);
        }
        queue.Flush();
    }
    EXPECT_EQ(decrypting.steps, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Read(File(i)), Content(300, i)) << i;
}

// A batch's queue is flushed once its oldest file has waited a fifth of a
// second, however few files it holds; a queue without a batch waits for
// its capacity.
TEST_F(Queue, ABatchQueueHoldsItsFilesBriefly) {
    MakeFiles(2);
    TestHost batch;
    batch.SetKey(kKey, 32);
    qel::RemovalQueue held(shredder, 1024, &batch);
    qel::RemovalQueue plain(shredder, 1024);
    qel::FileProtection(batch).EncryptWithLoadedKey(File(0), true, &shredder, &held);
    Encrypt(1, plain);
    QThread::msleep(qel::RemovalQueue::kMaxHold.count() + 50);
    EXPECT_TRUE(held.full());
    EXPECT_FALSE(plain.full());
    held.Flush();
    plain.Flush();
    EXPECT_EQ(batch.steps, 1u);
}

TEST_F(Queue, BatchEndingOnAFullQueueStillFlushesItsFolder) {
    MakeFiles(64);
    const int before = qel::RemovalQueue::folderSyncCountForTesting();
    qel::RemovalQueue queue(shredder, 64);
    for (int i = 0; i < 64; ++i)
        Encrypt(i, queue);
    ASSERT_TRUE(queue.empty()) << "flushed when it filled";
    EXPECT_EQ(qel::RemovalQueue::folderSyncCountForTesting() - before, 0);
    queue.Flush();
    EXPECT_EQ(qel::RemovalQueue::folderSyncCountForTesting() - before, 1);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(Form(i), 1) << i;
}

TEST_F(Queue, LargeOutputsAreFlushedFileByFile) {
    const QByteArray big = Content(65 << 20, 9);
    const QString path = Make(QStringLiteral("big.bin"), big);
    const int before = qel::RemovalQueue::syncCountForTesting();
    qel::RemovalQueue queue(shredder);
    qel::FileProtection(host).EncryptWithLoadedKey(path, true, &shredder, &queue);
    queue.Flush();
    EXPECT_EQ(qel::RemovalQueue::syncCountForTesting() - before, 1);
    EXPECT_FALSE(Exists(path));
    QString restored;
    qel::FileProtection(host).DecryptFileInPlace(host.key, path + QStringLiteral(".dvx"), restored);
    EXPECT_EQ(Read(restored), big);
}

TEST_F(Queue, AFailureAtFlushTimeStopsThereAndTakesTheLaterOutputsBack) {
    MakeFiles(6);
    qel::RemovalQueue queue(shredder);
    for (int i = 0; i < 6; ++i) Encrypt(i, queue);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Form(i), 2) << "both forms until the flush";

    // File 3 is opened by another program after it was encrypted.
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; echo ready; exec sleep 30"), File(3)});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    const qint64 holderPid = holder.processId();
    QString message;
    const uint32_t code = CodeOf([&] { queue.Flush(); }, &message);
    holder.kill();
    holder.waitForFinished();
    EXPECT_EQ(code, qel::syserr::kSharingViolation);
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1: it is open in sleep (process %2)")
                           .arg(File(3))
                           .arg(holderPid));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Form(i), 1) << i;
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(Form(i), 0) << i;
        EXPECT_FALSE(Exists(File(i) + QStringLiteral(".dvx"))) << i;
        EXPECT_EQ(Read(File(i)), Content(300, i)) << i;
    }
}

TEST_F(Queue, AChangedPlaintextOrAVanishedOutputKeepsThePlaintext) {
    MakeFiles(2);
    qel::RemovalQueue queue(shredder);
    Encrypt(0, queue);
    Encrypt(1, queue);
    {
        QFile f(File(0)); // written to after it was encrypted: the copy is stale
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("more");
    }
    EXPECT_THROW(queue.Flush(), qel_exception);
    EXPECT_EQ(Read(File(0)), Content(300, 0) + "more");
    EXPECT_FALSE(Exists(File(0) + QStringLiteral(".dvx")));
    EXPECT_EQ(Form(1), 0) << "the file after the failure is as it was";

    qel::RemovalQueue second(shredder);
    Encrypt(1, second);
    QFile::remove(File(1) + QStringLiteral(".dvx"));
    try {
        second.Flush();
        ADD_FAILURE() << "a plaintext whose copy is gone must stay";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), qel::syserr::kFileNotFound);
    }
    EXPECT_EQ(Read(File(1)), Content(300, 1));
}

TEST_F(Queue, AQueueNeverFlushedTakesItsOutputsBack) {
    MakeFiles(3);
    {
        qel::RemovalQueue queue(shredder);
        for (int i = 0; i < 3; ++i) Encrypt(i, queue);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Form(i), 0) << i;
        EXPECT_FALSE(Exists(File(i) + QStringLiteral(".dvx")));
    }
}

TEST_F(Queue, DecryptionsKeepTheEncryptedFilesUntilTheFlushAndStopAtTheFirstFailure) {
    MakeFiles(6);
    {
        qel::RemovalQueue queue(shredder);
        for (int i = 0; i < 6; ++i) Encrypt(i, queue);
        queue.Flush();
    }
    // Never flushed: the plaintexts go again, the encrypted files stay.
    {
        qel::RemovalQueue queue(shredder);
        for (int i = 0; i < 6; ++i) Decrypt(i, queue);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Form(i), 2) << "both forms until the flush";
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Form(i), 1) << i;

    const int before = qel::RemovalQueue::syncCountForTesting();
    qel::RemovalQueue queue(shredder);
    for (int i = 0; i < 6; ++i) Decrypt(i, queue);
    // Another program puts a new encrypted file under the name of file 3
    // after it was decrypted.
    const QString replaced = File(3) + QStringLiteral(".dvx");
    const QByteArray newer = Read(File(4) + QStringLiteral(".dvx"));
    ASSERT_TRUE(QFile::remove(replaced));
    Make(QFileInfo(replaced).fileName(), newer);
    QString message;
    const uint32_t code = CodeOf([&] { queue.Flush(); }, &message);
    EXPECT_EQ(code, qel::syserr::kSharingViolation);
    EXPECT_TRUE(message.contains(replaced)) << message.toStdString();
    // The plaintexts, then their marks, reached the disk in one flush each.
    EXPECT_EQ(qel::RemovalQueue::syncCountForTesting() - before, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Form(i), 0) << i;
        EXPECT_EQ(Read(File(i)), Content(300, i)) << i;
        EXPECT_FALSE(HasRecord(File(i))) << i;
    }
    EXPECT_EQ(Read(File(3)), Content(300, 3));
    EXPECT_EQ(Read(replaced), newer) << "the new encrypted file stays beside the old one's plaintext";
    EXPECT_FALSE(HasRecord(File(3)));
    for (int i = 4; i < 6; ++i) EXPECT_EQ(Form(i), 1) << "the files after the failure are as they were: " << i;
}

} // namespace
