// Which settings tool opens which page, and that it is started detached.
#include "AppState.h"
#include "OnboardingPlatform.h"
#include "SettingsPanels.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using platform::SettingsCommand;
using platform::SettingsPage;

namespace {

std::vector<std::string> programs(const std::vector<SettingsCommand> &commands)
{
    std::vector<std::string> names;
    for (const auto &c : commands)
        names.push_back(c.program + (c.arguments.empty() ? "" : " " + c.arguments.front()));
    return names;
}

TEST(SettingsCommands, DesktopsToolFirstThenTheOthers)
{
    using V = std::vector<std::string>;
    struct Row {
        SettingsPage page;
        const char *desktop;
        V expected;
    } rows[] = {
        {SettingsPage::accessibility, "GNOME",
         V{"gnome-control-center universal-access", "systemsettings kcm_access", "systemsettings5 kcm_access"}},
        {SettingsPage::accessibility, "ubuntu:GNOME",
         V{"gnome-control-center universal-access", "systemsettings kcm_access", "systemsettings5 kcm_access"}},
        {SettingsPage::accessibility, "KDE",
         V{"systemsettings kcm_access", "systemsettings5 kcm_access", "gnome-control-center universal-access"}},
        {SettingsPage::sound, "KDE",
         V{"systemsettings kcm_pulseaudio", "systemsettings5 kcm_pulseaudio", "gnome-control-center sound",
           "pavucontrol --tab=4"}},
        {SettingsPage::sound, "",
         V{"gnome-control-center sound", "systemsettings kcm_pulseaudio", "systemsettings5 kcm_pulseaudio",
           "pavucontrol --tab=4"}},
        // A name that merely contains "KDE" is not KDE.
        {SettingsPage::accessibility, "NOTKDE",
         V{"gnome-control-center universal-access", "systemsettings kcm_access", "systemsettings5 kcm_access"}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(programs(platform::settingsCommands(row.page, row.desktop)), row.expected) << row.desktop;
}

// A PATH holding only the tools the test writes, and the desktop it names.
class FakeTools : public ::testing::Test {
protected:
    QTemporaryDir bin;
    QByteArray savedPath = qgetenv("PATH");
    QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");

    void SetUp() override
    {
        qputenv("PATH", bin.path().toUtf8());
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
    }
    // A tool that writes its arguments and parent process id, then lingers a moment.
    void writeTool(const QString &name)
    {
        QFile tool(bin.filePath(name));
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        // Shell built-ins and absolute paths only: PATH holds nothing else.
        tool.write("#!/bin/sh\nwhile read key value; do [ \"$key\" = PPid: ] && parent=$value; done < /proc/$$/status\n"
                   "printf '%s\\n%s' \"$*\" \"$parent\" > \"$0.args.tmp\"\n/bin/mv \"$0.args.tmp\" \"$0.args\"\n");
        tool.close();
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString record(const QString &name)
    {
        QFile f(bin.filePath(name + QStringLiteral(".args")));
        if (!testsupport::waitUntil([&] { return f.exists(); }))
            return {};
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
};

TEST_F(FakeTools, StartsTheFirstInstalledToolDetached)
{
    writeTool(QStringLiteral("pavucontrol"));
    const platform::OpenedSettings opened = platform::openSettingsPage(SettingsPage::sound);
    EXPECT_TRUE(opened.started);
    EXPECT_EQ(opened.detail, "pavucontrol --tab=4");
    const QStringList lines = record(QStringLiteral("pavucontrol")).split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("--tab=4"));
    EXPECT_NE(lines[1].toLongLong(), qint64(getpid())) << "started detached, not as our child";

    writeTool(QStringLiteral("gnome-control-center"));
    EXPECT_EQ(platform::openSettingsPage(SettingsPage::accessibility).detail, "gnome-control-center universal-access");
    EXPECT_TRUE(record(QStringLiteral("gnome-control-center")).startsWith(QStringLiteral("universal-access\n")));
}

TEST_F(FakeTools, MissingToolIsOneLogLine)
{
    testsupport::StdoutCapture out;
    auto platform = OnboardingPlatform::system(nullptr);
    platform.openSystemSettings(PermissionType::accessibility);
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], QStringLiteral("[OnboardingStepView] settings not opened: no settings tool installed (looked "
                                       "for gnome-control-center, systemsettings, systemsettings5)"));
}

} // namespace
