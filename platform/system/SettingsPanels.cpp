#include "SettingsPanels.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

bool desktopIs(std::string_view currentDesktop, std::string_view name)
{
    size_t start = 0;
    while (start <= currentDesktop.size()) {
        size_t end = currentDesktop.find(':', start);
        if (end == std::string_view::npos)
            end = currentDesktop.size();
        const std::string_view part = currentDesktop.substr(start, end - start);
        if (part.size() == name.size()
            && std::equal(part.begin(), part.end(), name.begin(),
                          [](char a, char b) { return std::tolower(uchar(a)) == std::tolower(uchar(b)); }))
            return true;
        start = end + 1;
    }
    return false;
}

// PulseAudio's volume control on its input devices: any desktop's last resort.
SettingsCommand pavucontrolInputs()
{
    return {"pavucontrol", {"--tab=4"}};
}

// One desktop's own tools for a page, best first.
struct DesktopTools {
    // The names XDG_CURRENT_DESKTOP gives it.
    std::vector<std::string_view> names;
    std::vector<SettingsCommand> accessibility;
    std::vector<SettingsCommand> sound;
};

const std::vector<DesktopTools> &desktops()
{
    // The page itself where the desktop has one; its settings centre where it
    // has no accessibility page (LXQt). Xfce's sound tool is pavucontrol,
    // which comes last for every other desktop.
    static const std::vector<DesktopTools> all = {
        {{"GNOME", "Unity"},
         {{"gnome-control-center", {"universal-access"}}},
         {{"gnome-control-center", {"sound"}}}},
        // Plasma 6 ships "systemsettings", Plasma 5 "systemsettings5".
        {{"KDE"},
         {{"systemsettings", {"kcm_access"}}, {"systemsettings5", {"kcm_access"}}},
         {{"systemsettings", {"kcm_pulseaudio"}}, {"systemsettings5", {"kcm_pulseaudio"}}}},
        {{"XFCE"}, {{"xfce4-accessibility-settings", {}}}, {pavucontrolInputs()}},
        {{"MATE"},
         {{"mate-at-properties", {}}},
         {{"mate-volume-control", {"--page=input"}}}},
        {{"X-Cinnamon", "Cinnamon"},
         {{"cinnamon-settings", {"accessibility"}}},
         {{"cinnamon-settings", {"sound"}}}},
        {{"LXQt"}, {{"lxqt-config", {}}}, {{"pavucontrol-qt", {"--tab=4"}}}},
    };
    return all;
}

} // namespace

std::vector<SettingsCommand> settingsCommands(SettingsPage page, std::string_view currentDesktop)
{
    const bool sound = page == SettingsPage::sound;
    std::vector<SettingsCommand> commands;
    auto add = [&commands](const SettingsCommand &command) {
        if (std::find(commands.begin(), commands.end(), command) == commands.end())
            commands.push_back(command);
    };
    // The running desktop's tools, then those of the others (the tool of a
    // desktop that is installed but not running still opens the page);
    // pavucontrol is the others' last resort.
    for (bool running : {true, false}) {
        for (const DesktopTools &desktop : desktops()) {
            const bool isRunning = std::any_of(desktop.names.begin(), desktop.names.end(),
                                               [&](std::string_view name) { return desktopIs(currentDesktop, name); });
            if (running && !isRunning)
                continue;
            for (const SettingsCommand &command : sound ? desktop.sound : desktop.accessibility) {
                if (running || !(command == pavucontrolInputs()))
                    add(command);
            }
        }
    }
    if (sound)
        add(pavucontrolInputs());
    return commands;
}

OpenedSettings openSettingsPage(SettingsPage page)
{
    const std::string desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString();
    QStringList tried;
    for (const SettingsCommand &command : settingsCommands(page, desktop)) {
        const QString program = QString::fromStdString(command.program);
        tried << program;
        const QString path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            continue;
        QStringList arguments;
        for (const std::string &argument : command.arguments)
            arguments << QString::fromStdString(argument);
        const QString line = (QStringList{program} + arguments).join(QLatin1Char(' '));
        if (!QProcess::startDetached(path, arguments))
            return {false, "could not start " + line.toStdString()};
        return {true, line.toStdString()};
    }
    return {false, "no settings tool installed (looked for " + tried.join(QStringLiteral(", ")).toStdString() + ")"};
}

} // namespace platform
