#include "Autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace platform {

std::string autostartEntryPath(const std::string &entryName)
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (config + QStringLiteral("/autostart/") + QString::fromStdString(entryName) + QStringLiteral(".desktop"))
        .toStdString();
}

std::string quoteDesktopExecArgument(const std::string &argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
        case '\\':
            quoted += '\\';
            quoted += c;
            break;
        case '%':
            quoted += "%%"; // a field code otherwise
            break;
        default:
            quoted += c;
        }
    }
    quoted += '"';
    // Inside the key's value a backslash is itself escaped once more.
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

std::optional<std::string> registerAutostart(const std::string &entryName, const std::string &displayName,
                                             const std::string &executable)
{
    if (executable.empty() || executable.find('\n') != std::string::npos)
        return "the executable path is not usable in a desktop entry";
    const QString path = QString::fromStdString(autostartEntryPath(entryName));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return "cannot create the folder " + folder.toStdString();

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=" + displayName + "\n"
                              "Exec=" + quoteDesktopExecArgument(executable) + "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    file.write(entry.data(), qint64(entry.size()));
    if (!file.commit())
        return "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
    return std::nullopt;
}

} // namespace platform
