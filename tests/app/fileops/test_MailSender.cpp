// The mail hand-over: the argument vector that reaches xdg-email (a
// stand-in script first on the PATH records it), and the failures.

#include "FileFixture.h"

#include "core/QelException.h"
#include "fileops/MailSender.h"

#include <QCoreApplication>
#include <QProcess>

#include <memory>

namespace {

class MailSenderTest : public FileFixture {
protected:
    void SetUp() override {
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(PathOf("bin")) + ':' + m_path);
    }
    void TearDown() override { qputenv("PATH", m_path); }

    // An xdg-email that writes each argument on a line of `record` and
    // ends with `status`.
    void InstallStandIn(int status) {
        const QString script = Make("bin/xdg-email", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                         QFile::encodeName(PathOf("record")) + "'\nexit " +
                                                         QByteArray::number(status) + "\n");
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QStringList Recorded() const {
        QString text = QString::fromUtf8(Read(PathOf("record")));
        text.chop(1);
        return text.split(u'\n');
    }

    QByteArray m_path;
};

TEST_F(MailSenderTest, HandsEveryFileAsAnAttachmentWithoutAShell) {
    InstallStandIn(0);
    ASSERT_TRUE(qel::MailSender::Available());
    // Names a shell or an option parser would read differently.
    const QStringList files = {Make("a b.txt", "1"), Make("--subject", "2"), Make("x;$(touch pwned).txt", "3")};
    // The child starts in the fixture, so a shell that ran the name's
    // command would leave "pwned" here.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(PathOf(".")));
    std::unique_ptr<QProcess> process(qel::MailSender::Start(files, nullptr));
    QDir::setCurrent(before);
    ASSERT_TRUE(process->waitForFinished(30000));
    EXPECT_NO_THROW(qel::MailSender::CheckFinished(*process));
    EXPECT_EQ(Recorded(), (QStringList{"--attach", files[0], "--attach", files[1], "--attach", files[2]}));
    EXPECT_FALSE(Exists(PathOf("pwned")));
}

TEST_F(MailSenderTest, FailuresOfXdgEmailAreReported) {
    const struct {
        int status;
        uint32_t code;
    } cases[] = {{2, 2}, {3, 1155}, {5, 5}, {4, 1117}};
    const QStringList files = {Make("a.txt", "1")};
    for (const auto& c : cases) {
        InstallStandIn(c.status);
        std::unique_ptr<QProcess> process(qel::MailSender::Start(files, nullptr));
        ASSERT_TRUE(process->waitForFinished(30000));
        try {
            qel::MailSender::CheckFinished(*process);
            ADD_FAILURE() << "status " << c.status << " passed";
        } catch (const qel_exception& e) {
            EXPECT_EQ(e.code(), c.code) << c.status;
            EXPECT_EQ(e.message(), QStringLiteral("xdg-email"));
        }
    }
}

TEST_F(MailSenderTest, WithoutXdgEmailTheDesignedMessage) {
    qputenv("PATH", QFile::encodeName(PathOf("empty")));
    EXPECT_FALSE(qel::MailSender::Available());
    try {
        delete qel::MailSender::Start({Make("a.txt", "1")}, nullptr);
        ADD_FAILURE() << "started";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not find the xdg-email program"));
        EXPECT_EQ(e.code(), 2u);
    }
}

} // namespace
