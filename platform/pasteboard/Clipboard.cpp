#include "Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform::pasteboard {

namespace {

// Names that are not the owner's contents: X11 protocol targets (TARGETS,
// MULTIPLE, TIMESTAMP, SAVE_TARGETS, ... have no '/'), and Qt's own image
// alias, which a Qt reader adds beside any image type. Setting that alias
// would make this process offer every image type Qt can encode, all empty.
bool isContentType(const QString &type)
{
    return type.contains(QLatin1Char('/')) && type != QLatin1String("application/x-qt-image");
}

} // namespace

ClipboardSnapshot snapshotClipboard()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        return {};
    ClipboardItem item;
    for (const QString &type : data->formats()) {
        if (!isContentType(type))
            continue;
        item.entries.push_back({type, data->data(type)});
    }
    if (item.entries.empty())
        return {};
    return {std::move(item)};
}

void restoreClipboard(const ClipboardSnapshot &snapshot)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (snapshot.empty()) {
        clipboard->clear(QClipboard::Clipboard);
        return;
    }
    // X11 carries one item; should a snapshot ever hold more, the first one
    // is the clipboard's item.
    auto *data = new QMimeData;
    for (const ClipboardEntry &entry : snapshot.front().entries)
        data->setData(entry.type, entry.data);
    clipboard->setMimeData(data, QClipboard::Clipboard); // takes ownership
}

void putPlainText(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

} // namespace platform::pasteboard
