#include "Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform::pasteboard {

namespace {

QClipboard::Mode modeOf(Selection which)
{
    return which == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
}

// Text whose every read by another application is reported. Qt's X11
// clipboard answers each request through retrieveData, on the main thread.
class ServedText : public QMimeData {
public:
    ServedText(const QString &text, std::function<void()> onFetched) : m_onFetched(std::move(onFetched))
    {
        setText(text);
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (m_onFetched)
            m_onFetched();
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::function<void()> m_onFetched;
};

} // namespace

void restoreSelection(Selection which, const ClipboardSnapshot &snapshot)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (snapshot.empty()) {
        clipboard->clear(modeOf(which));
        return;
    }
    // X11 carries one item; should a snapshot ever hold more, the first one
    // is the selection's item.
    auto *data = new QMimeData;
    for (const ClipboardEntry &entry : snapshot.front().entries)
        data->setData(entry.type, entry.data);
    clipboard->setMimeData(data, modeOf(which)); // takes ownership
}

void putPlainText(const QString &text, std::function<void()> onFetched)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(new ServedText(text, onFetched), QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setMimeData(new ServedText(text, onFetched), QClipboard::Selection);
}

} // namespace platform::pasteboard
