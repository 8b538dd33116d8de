// The real executable started where it cannot work: one clear line and a
// plain exit, never an abort.

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

TEST(Launch, WithoutAnXDisplayItSaysSoAndExits)
{
    for (const char *display : {"", ":987"}) {
        SCOPED_TRACE(display);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (*display)
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        QProcess app;
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(PELLORA_APP_EXECUTABLE), {});
        ASSERT_TRUE(app.waitForFinished(20000));
        const QString out = QString::fromUtf8(app.readAllStandardOutput());
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 1);
        EXPECT_TRUE(out.startsWith(QStringLiteral("PelloraDedurev needs an X11 session: no X display can be opened")))
            << out.toStdString() << app.readAllStandardError().toStdString();
        EXPECT_EQ(out.count(QLatin1Char('\n')), 1) << out.toStdString();
    }
}

} // namespace
