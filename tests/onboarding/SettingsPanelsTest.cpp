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

// Flattens each command to its program plus only its first argument, joined by a space: program
// "pavucontrol" with arguments {"--tab=4"} gives "pavucontrol --tab=4", and an empty argument list
// gives just the program, as "lxqt-config". Later arguments are dropped, so the tables below
// compare only the first.
std::vector<std::string> programs(const std::vector<SettingsCommand> &commands)
{
    std::vector<std::string> names;
    for (const auto &c : commands)
        names.push_back(c.program + (c.arguments.empty() ? "" : " " + c.arguments.front()));
    return names;
}

// The whole ordered list is compared: the named desktop's own commands first, then the other major
// desktop's, then the same tail for every row. For GNOME, gnome-control-center leads and both
// systemsettings variants follow; for KDE the two systemsettings variants lead and
// gnome-control-center follows.
TEST(SettingsCommands, DesktopsToolFirstThenTheOthers)
{
    using V = std::vector<std::string>;
    // Tails appended by join after each row's desktop-specific head; the accessibility and sound
    // tails differ because the sound page has the two pavucontrol mixers as fallbacks.
    const V otherAccessibility{"xfce4-accessibility-settings", "mate-at-properties", "cinnamon-settings accessibility",
                               "lxqt-config"};
    const V otherSound{"mate-volume-control --page=input", "cinnamon-settings sound", "pavucontrol-qt --tab=4",
                       "pavucontrol --tab=4"};
    // The first list is taken by value, so appending b changes a copy and the shared tails above
    // stay intact for the next row.
    const auto join = [](V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        SettingsPage page;
        const char *desktop;
        V expected;
    } rows[] = {
        {SettingsPage::accessibility, "GNOME",
         join({"gnome-control-center universal-access", "systemsettings kcm_access", "systemsettings5 kcm_access"},
              otherAccessibility)},
        {SettingsPage::accessibility, "KDE",
         join({"systemsettings kcm_access", "systemsettings5 kcm_access", "gnome-control-center universal-access"},
              otherAccessibility)},
        {SettingsPage::sound, "KDE",
         join({"systemsettings kcm_pulseaudio", "systemsettings5 kcm_pulseaudio", "gnome-control-center sound"},
              otherSound)},
        // No desktop named: every desktop's tool in turn, pavucontrol last.
        {SettingsPage::sound, "",
         join({"gnome-control-center sound", "systemsettings kcm_pulseaudio", "systemsettings5 kcm_pulseaudio"},
              otherSound)},
    };
    // Streaming the desktop names the failing row; the row with no desktop prints an empty name.
    for (const Row &row : rows)
        EXPECT_EQ(programs(platform::settingsCommands(row.page, row.desktop)), row.expected) << row.desktop;
}

// The first command for each desktop as XDG_CURRENT_DESKTOP names it.
TEST(SettingsCommands, EachDesktopsOwnPageComesFirst)
{
    struct Row {
        const char *desktop;
        const char *accessibility;
        const char *sound;
    } rows[] = {
        {"GNOME", "gnome-control-center universal-access", "gnome-control-center sound"},
        {"ubuntu:GNOME", "gnome-control-center universal-access", "gnome-control-center sound"},
        {"KDE", "systemsettings kcm_access", "systemsettings kcm_pulseaudio"},
        {"XFCE", "xfce4-accessibility-settings", "pavucontrol --tab=4"}, // Xfce's own mixer
        {"MATE", "mate-at-properties", "mate-volume-control --page=input"},
        {"X-Cinnamon", "cinnamon-settings accessibility", "cinnamon-settings sound"},
        {"LXQt", "lxqt-config", "pavucontrol-qt --tab=4"}, // no accessibility page: its settings centre
        {"lxqt", "lxqt-config", "pavucontrol-qt --tab=4"},
        // A name that merely contains "KDE" is not KDE.
        {"NOTKDE", "gnome-control-center universal-access", "gnome-control-center sound"},
    };
    // Only the first command of each list is checked here. "ubuntu:GNOME" must pick GNOME's page,
    // and "NOTKDE" must give the same first commands as GNOME rather than KDE's.
    for (const Row &row : rows) {
        EXPECT_EQ(programs(platform::settingsCommands(SettingsPage::accessibility, row.desktop)).front(),
                  row.accessibility)
            << row.desktop;
        EXPECT_EQ(programs(platform::settingsCommands(SettingsPage::sound, row.desktop)).front(), row.sound)
            << row.desktop;
    }
}

// A PATH holding only the tools the test writes, and the desktop it names.
class FakeTools : public ::testing::Test {
protected:
    // Becomes the entire PATH, so a tool counts as installed only after writeTool puts it here.
    QTemporaryDir bin;
    // Captured when the fixture is constructed, before SetUp overwrites the variables, so TearDown
    // can put back what the process had.
    QByteArray savedPath = qgetenv("PATH");
    QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");

    void SetUp() override
    {
        // With PATH holding nothing but bin, no real settings tool on the machine can be found or
        // started; GNOME is the desktop for tests that do not set one.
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
        // Owner execute permission makes the script runnable through the PATH lookup; without it
        // the tool would not start.
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString record(const QString &name)
    {
        QFile f(bin.filePath(name + QStringLiteral(".args")));
        // The tool runs detached, so its record may appear only some time after openSettingsPage
        // returns. If it never appears the empty string comes back, which splits into a single
        // element and fails the size check.
        if (!testsupport::waitUntil([&] { return f.exists(); }))
            return {};
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
};

// Only pavucontrol is installed, so under GNOME every sound command before it in the list is
// skipped, and detail names the command that actually started.
TEST_F(FakeTools, StartsTheFirstInstalledToolDetached)
{
    writeTool(QStringLiteral("pavucontrol"));
    const platform::OpenedSettings opened = platform::openSettingsPage(SettingsPage::sound);
    EXPECT_TRUE(opened.started);
    EXPECT_EQ(opened.detail, "pavucontrol --tab=4");
    const QStringList lines = record(QStringLiteral("pavucontrol")).split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("--tab=4"));
    // The second recorded line is the tool's PPid from /proc; it must differ from this process's
    // id.
    EXPECT_NE(lines[1].toLongLong(), qint64(getpid())) << "started detached, not as our child";

    // Installed after the first call; under GNOME gnome-control-center is the first accessibility
    // command, and the record starts with "universal-access" followed by the parent-id line.
    writeTool(QStringLiteral("gnome-control-center"));
    EXPECT_EQ(platform::openSettingsPage(SettingsPage::accessibility).detail, "gnome-control-center universal-access");
    EXPECT_TRUE(record(QStringLiteral("gnome-control-center")).startsWith(QStringLiteral("universal-access\n")));
}

// The running desktop's own page opens, with its arguments, as a detached
// process; without its tool, whatever is installed.
TEST_F(FakeTools, OpensTheRunningDesktopsPageElseWhatIsInstalled)
{
    const std::vector<const char *> every{"gnome-control-center", "systemsettings",  "systemsettings5",
                                          "xfce4-accessibility-settings", "mate-at-properties",
                                          "mate-volume-control", "cinnamon-settings", "lxqt-config",
                                          "pavucontrol-qt", "pavucontrol"};
    struct Row {
        const char *desktop;
        SettingsPage page;
        std::vector<const char *> installed;
        const char *tool;
        const char *arguments;
    } rows[] = {
        {"GNOME", SettingsPage::accessibility, every, "gnome-control-center", "universal-access"},
        {"KDE", SettingsPage::sound, every, "systemsettings", "kcm_pulseaudio"},
        {"XFCE", SettingsPage::accessibility, every, "xfce4-accessibility-settings", ""},
        {"XFCE", SettingsPage::sound, every, "pavucontrol", "--tab=4"},
        {"MATE", SettingsPage::accessibility, every, "mate-at-properties", ""},
        {"MATE", SettingsPage::sound, every, "mate-volume-control", "--page=input"},
        {"X-Cinnamon", SettingsPage::accessibility, every, "cinnamon-settings", "accessibility"},
        {"X-Cinnamon", SettingsPage::sound, every, "cinnamon-settings", "sound"},
        {"LXQt", SettingsPage::accessibility, every, "lxqt-config", ""},
        {"LXQt", SettingsPage::sound, every, "pavucontrol-qt", "--tab=4"},
        // The running desktop's tool missing.
        {"XFCE", SettingsPage::accessibility, {"gnome-control-center"}, "gnome-control-center", "universal-access"},
        {"GNOME", SettingsPage::accessibility, {"mate-at-properties"}, "mate-at-properties", ""},
        {"MATE", SettingsPage::sound, {"pavucontrol"}, "pavucontrol", "--tab=4"},
        {"", SettingsPage::sound, {"cinnamon-settings", "pavucontrol"}, "cinnamon-settings", "sound"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.desktop << " " << row.tool);
        // Emptied and recreated for each row so tools written for earlier rows do not count as
        // installed.
        QDir(bin.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(bin.path()));
        for (const char *tool : row.installed)
            writeTool(QString::fromLatin1(tool));
        // Set per row and left set after the loop; TearDown restores the saved value.
        qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        const platform::OpenedSettings opened = platform::openSettingsPage(row.page);
        EXPECT_TRUE(opened.started);
        // Expected detail: the tool alone when the row has no arguments, otherwise "tool
        // arguments", as "mate-volume-control --page=input".
        const QString line = QString::fromLatin1(row.tool)
            + (*row.arguments ? QLatin1Char(' ') + QString::fromLatin1(row.arguments) : QString());
        EXPECT_EQ(QString::fromStdString(opened.detail), line);
        const QStringList recorded = record(QString::fromLatin1(row.tool)).split('\n');
        ASSERT_EQ(recorded.size(), 2);
        // The first recorded line is the script's "$*", so a tool started without arguments
        // records an empty line.
        EXPECT_EQ(recorded[0], QString::fromLatin1(row.arguments));
        EXPECT_NE(recorded[1].toLongLong(), qint64(getpid())) << "started detached, not as our child";
    }
}

// No tool is written, so bin is empty and every accessibility command's program is missing.
TEST_F(FakeTools, MissingToolIsOneLogLine)
{
    testsupport::StdoutCapture out;
    // Built without a probe; only the opening of settings pages is exercised here.
    auto platform = OnboardingPlatform::system(nullptr);
    platform.openSystemSettings(PermissionType::accessibility);
    // SkipEmptyParts drops the empty piece after a trailing newline, so exactly one logged line is
    // expected.
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    // The programs listed are those of the GNOME accessibility commands in order, each once,
    // though systemsettings and systemsettings5 share nothing else.
    EXPECT_EQ(lines[0], QStringLiteral("[OnboardingStepView] settings not opened: no settings tool installed (looked "
                                       "for gnome-control-center, systemsettings, systemsettings5, "
                                       "xfce4-accessibility-settings, mate-at-properties, cinnamon-settings, "
                                       "lxqt-config)"));
}

} // namespace
