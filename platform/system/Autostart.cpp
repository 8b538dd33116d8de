#include "Autostart.h"

#include <QDir>
#include <QFile>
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

namespace {

QString launcherLinkPath(const std::string &entryName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/")
        + QString::fromStdString(entryName) + QStringLiteral("/autostart/") + QString::fromStdString(entryName);
}

// The program the entry starts. Launchers look the Exec key's first word up
// as a file before they expand its field codes, so a path holding '%' (which
// the key can only carry as "%%") is never found and the whole entry is
// refused. Such a path is started through a link of ours that holds no '%'.
std::optional<std::string> launchablePath(const std::string &entryName, const std::string &executable,
                                          std::string *error)
{
    if (executable.find('%') == std::string::npos)
        return executable;
    const QString link = launcherLinkPath(entryName);
    if (link.contains(QLatin1Char('%'))) {
        *error = "the executable path holds '%' and so does the data folder";
        return std::nullopt;
    }
    if (!QDir().mkpath(QFileInfo(link).absolutePath())) {
        *error = "cannot create the folder " + QFileInfo(link).absolutePath().toStdString();
        return std::nullopt;
    }
    QFile::remove(link);
    if (!QFile::link(QString::fromStdString(executable), link)) {
        *error = "cannot make the link " + link.toStdString();
        return std::nullopt;
    }
    return link.toStdString();
}

std::string entryText(const std::string &displayName, const std::string &program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + displayName + "\n"
           "Exec=" + quoteDesktopExecArgument(program) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

} // namespace

std::optional<std::string> registerAutostart(const std::string &entryName, const std::string &displayName,
                                             const std::string &executable)
{
    if (executable.empty() || executable.find('\n') != std::string::npos)
        return "the executable path is not usable in a desktop entry";
    const QString path = QString::fromStdString(autostartEntryPath(entryName));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return "cannot create the folder " + folder.toStdString();
    std::string error;
    const auto program = launchablePath(entryName, executable, &error);
    if (!program)
        return error;

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
    const std::string entry = entryText(displayName, *program);
    file.write(entry.data(), qint64(entry.size()));
    if (!file.commit())
        return "cannot write " + path.toStdString() + ": " + file.errorString().toStdString();
    return std::nullopt;
}

std::optional<std::string> refreshAutostart(const std::string &entryName, const std::string &displayName,
                                            const std::string &executable)
{
    QFile file(QString::fromStdString(autostartEntryPath(entryName)));
    if (!file.exists())
        return std::nullopt; // removed by the user: it stays removed
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + file.fileName().toStdString();
    const QByteArray written = file.readAll();
    file.close();
    const bool throughLink = executable.find('%') != std::string::npos;
    const std::string program = throughLink ? launcherLinkPath(entryName).toStdString() : executable;
    const bool linkCurrent =
        !throughLink || QFileInfo(launcherLinkPath(entryName)).symLinkTarget() == QString::fromStdString(executable);
    if (linkCurrent && written.toStdString() == entryText(displayName, program))
        return std::nullopt;
    return registerAutostart(entryName, displayName, executable);
}

} // namespace platform
