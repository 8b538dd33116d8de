#include "SettingsPanels.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace platform {

namespace {

bool desktopIs(std::string_view currentDesktop, std::string_view name)
{
    size_t start = 0;
    while (start <= currentDesktop.size()) {
        size_t end = currentDesktop.find(':', start);
        if (end == std::string_view::npos)
            end = currentDesktop.size();
        if (currentDesktop.substr(start, end - start) == name)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::vector<SettingsCommand> settingsCommands(SettingsPage page, std::string_view currentDesktop)
{
    const bool sound = page == SettingsPage::sound;
    std::vector<SettingsCommand> gnome = {
        {"gnome-control-center", {sound ? "sound" : "universal-access"}},
    };
    // Plasma 6 ships "systemsettings", Plasma 5 "systemsettings5".
    const std::string kcm = sound ? "kcm_pulseaudio" : "kcm_access";
    std::vector<SettingsCommand> kde = {
        {"systemsettings", {kcm}},
        {"systemsettings5", {kcm}},
    };

    std::vector<SettingsCommand> commands;
    auto append = [&commands](const std::vector<SettingsCommand> &more) {
        commands.insert(commands.end(), more.begin(), more.end());
    };
    if (desktopIs(currentDesktop, "KDE")) {
        append(kde);
        append(gnome);
    } else {
        append(gnome);
        append(kde);
    }
    if (sound)
        commands.push_back({"pavucontrol", {"--tab=4"}}); // the input devices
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
