// "Restart Pellora Zaveviv" for real: a new detached instance of the same
// executable with the same arguments (and the take-over flag), and this one
// quits 0.5 s later.
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
}

TEST(Restart, StartsTheSameExecutableDetachedAndQuitsHalfASecondLater)
{
    QTemporaryDir dir;
    const QStringList arguments{dir.path(), QStringLiteral("two words"), QStringLiteral("--flag=x"), QString()};
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(ONBOARDING_RESTART_HOST), arguments);
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    const QStringList pressed = readLines(dir.filePath(QStringLiteral("pressed")));
    const QStringList quit = readLines(dir.filePath(QStringLiteral("quit")));
    ASSERT_EQ(pressed.size(), 3);
    ASSERT_EQ(quit.size(), 1);
    const qint64 firstPid = pressed[0].toLongLong();
    const qint64 firstSession = pressed[1].toLongLong();
    const qint64 quitAfter = quit[0].toLongLong() - pressed[2].toLongLong();
    EXPECT_GE(quitAfter, 495);
    EXPECT_LT(quitAfter, 2500);

    // The new instance: same program, same arguments, not a child of the old
    // one and in a session of its own, so nothing of the old one takes it down.
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("second-done"))); }));
    const QStringList second = readLines(dir.filePath(QStringLiteral("second")));
    // It is told to wait for this one to go instead of handing over to it.
    ASSERT_EQ(second.size(), 5 + arguments.size());
    EXPECT_EQ(second.mid(4), arguments + QStringList{QStringLiteral("--take-over")});
    EXPECT_NE(second[1].toLongLong(), firstPid);
    EXPECT_NE(second[2].toLongLong(), firstPid);
    EXPECT_NE(second[3].toLongLong(), firstSession);
    EXPECT_EQ(readLines(dir.filePath(QStringLiteral("second-done"))), QStringList{QStringLiteral("first gone")});
}

} // namespace
