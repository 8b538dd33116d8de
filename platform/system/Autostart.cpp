#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstring>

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

namespace {

bool oneOf(const QByteArray &value, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (value.compare(word, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// One line of a desktop entry as "key=value"; spaces around '=' do not count.
struct KeyLine {
    QByteArray key;
    qsizetype valueStart = 0; // in the line
};

std::optional<KeyLine> keyLine(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith('['))
        return std::nullopt;
    const qsizetype equals = line.indexOf('=');
    if (equals < 0)
        return std::nullopt;
    qsizetype valueStart = equals + 1;
    while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t'))
        ++valueStart;
    return KeyLine{line.left(equals).trimmed(), valueStart};
}

// The program an Exec value starts: its first argument, with the value's own
// escapes (\s \n \t \r \\) and the argument's quoting undone. `end` is where,
// in the raw value, that argument ends.
std::string execProgram(const QByteArray &value, qsizetype *end)
{
    qsizetype i = 0;
    auto next = [&](char *c) {
        if (i >= value.size())
            return false;
        const char escaped = i + 1 < value.size() && value[i] == '\\' ? value[i + 1] : 0;
        if (escaped && std::strchr("sntr\\", escaped)) {
            *c = escaped == 's' ? ' ' : escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : '\\';
            i += 2;
        } else {
            *c = value[i++];
        }
        return true;
    };
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::string argument;
    char c = 0;
    do {
        *end = i;
        if (!next(&c))
            return argument;
    } while (blank(c));
    if (c == '"') {
        while (next(&c) && c != '"') {
            if (c == '\\' && !next(&c))
                break;
            argument += c;
        }
        *end = i;
    } else {
        do {
            argument += c;
            *end = i;
        } while (next(&c) && !blank(c));
    }
    std::string program;
    for (size_t k = 0; k < argument.size(); ++k) {
        program += argument[k];
        if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%')
            ++k; // "%%" is a literal '%'
    }
    return program;
}

} // namespace

std::optional<std::string> refreshAutostart(const std::string &entryName, const std::string &executable)
{
    QFile file(QString::fromStdString(autostartEntryPath(entryName)));
    if (!file.exists())
        return std::nullopt; // removed by the user: it stays removed
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + file.fileName().toStdString();
    const QByteArray text = file.readAll();
    file.close();

    // Only the [Desktop Entry] group counts; the last of a repeated key wins.
    QList<QByteArray> lines = text.split('\n');
    bool inEntry = false;
    bool hidden = false, gnomeOff = false, mateOff = false;
    qsizetype execLine = -1;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray trimmed = lines[n].trimmed();
        if (trimmed.startsWith('[')) {
            inEntry = trimmed == "[Desktop Entry]";
            continue;
        }
        const auto line = inEntry ? keyLine(lines[n]) : std::nullopt;
        if (!line)
            continue;
        const QByteArray value = lines[n].mid(line->valueStart).trimmed();
        if (line->key == "Hidden")
            hidden = oneOf(value, {"true", "1", "yes", "on"});
        else if (line->key == "X-GNOME-Autostart-enabled")
            gnomeOff = oneOf(value, {"false", "0", "no", "off"});
        else if (line->key == "X-MATE-Autostart-enabled")
            mateOff = oneOf(value, {"false", "0", "no", "off"});
        else if (line->key == "Exec")
            execLine = n;
    }
    // Switched off by the user (or no program to point anywhere): left as it is.
    if (hidden || gnomeOff || mateOff || execLine < 0)
        return std::nullopt;

    const bool throughLink = executable.find('%') != std::string::npos;
    const std::string program = throughLink ? launcherLinkPath(entryName).toStdString() : executable;
    std::string error;
    if (throughLink && QFileInfo(launcherLinkPath(entryName)).symLinkTarget() != QString::fromStdString(executable)
        && !launchablePath(entryName, executable, &error))
        return error;

    const auto line = keyLine(lines[execLine]);
    const QByteArray value = lines[execLine].mid(line->valueStart);
    qsizetype end = 0;
    if (execProgram(value, &end) == program)
        return std::nullopt;
    // The program moved: only the Exec line's program changes, its arguments
    // and every other line stay as they are.
    lines[execLine] = lines[execLine].left(line->valueStart) + QByteArray::fromStdString(quoteDesktopExecArgument(program))
        + value.mid(end);
    QSaveFile out(file.fileName());
    const QByteArray updated = lines.join('\n');
    if (!out.open(QIODevice::WriteOnly) || out.write(updated) != updated.size() || !out.commit())
        return "cannot write " + file.fileName().toStdString() + ": " + out.errorString().toStdString();
    return std::nullopt;
}

} // namespace platform
