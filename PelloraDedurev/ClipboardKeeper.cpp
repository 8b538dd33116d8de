/*
 * Hands the program's own clipboard contents to a detached copy of the same executable at quit,
 * and runs that copy when main() sees the keeping argument. handOverOnQuit writes both selections
 * to a temporary file and starts the process with the file's path; runIfAsked reads that file,
 * deletes it, decodes it and returns once keepSelections does.
 */
#include "ClipboardKeeper.h"

#include "Clipboard.h"
#include "SystemInjector.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstring>

namespace pb = platform::pasteboard;

void ClipboardKeeper::handOverOnQuit()
{
    // The user's contents, not a dictation still waiting for its reader.
    SystemInjector::restorePendingNow();
    if (pb::clipboardManagerRuns())
        return;
    const pb::ClipboardSnapshot clipboard = pb::ownContents(pb::Selection::clipboard);
    const pb::ClipboardSnapshot primary = pb::ownContents(pb::Selection::primary);
    if (clipboard.empty() && primary.empty())
        return;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QTemporaryFile file(folder + QStringLiteral("/pellora-clipboard-XXXXXX"));
    // The file must outlive this object because the started process reads and deletes it, so each
    // failure path below removes it by hand.
    file.setAutoRemove(false);
    if (!file.open() || file.write(pb::encodeSelections(clipboard, primary)) < 0 || !file.flush()) {
        file.remove();
        return;
    }
    file.close();
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                 {QString::fromLatin1(argument), file.fileName()}))
        file.remove();
}

std::optional<int> ClipboardKeeper::runIfAsked(int argc, char *argv[])
{
    // Any other argument count or first argument is a normal start: nullopt lets main() go on.
    if (argc != 3 || std::strcmp(argv[1], argument) != 0)
        return std::nullopt;
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = file.readAll();
    // Removed right after reading, before decoding, so a file that fails to decode is not left
    // behind either.
    file.remove();
    pb::ClipboardSnapshot clipboard, primary;
    if (!pb::decodeSelections(bytes, clipboard, primary))
        return 1;
    pb::keepSelections(clipboard, primary);
    return 0;
}
