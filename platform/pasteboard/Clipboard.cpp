/*
 * Connects this process's Qt clipboard to the X11 selections on the main thread. restoreSelection
 * and putPlainText hand new QMimeData to QClipboard, which then answers other clients for as long
 * as this process owns the selection. ownContents reads back what is offered now, and
 * clipboardManagerRuns asks the X server directly. One RequestWatcher, a native event filter built
 * on first use, sees each SelectionRequest for CLIPBOARD or PRIMARY and passes the requesting
 * window to the callback that putPlainText registered. Each write first clears that callback, so
 * it only reports reads of the text putPlainText placed.
 */
#include "Clipboard.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <cstring>

namespace platform::pasteboard {

namespace {

// Any value other than clipboard maps to QClipboard::Selection, so primary is served as Qt's
// selection mode.
QClipboard::Mode modeOf(Selection which)
{
    return which == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection;
}

// Creates the atom if it does not exist yet (only_if_exists is 0) and blocks for the round trip; a
// failed reply gives XCB_ATOM_NONE. The reply is malloc'd by xcb, hence std::free.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Sees every request for one of the selections this process owns before Qt's
// X11 clipboard answers it (on the main thread, in the same turn of the event
// loop), so the requestor is known: QMimeData hears of the read, but not who
// asked.
class RequestWatcher : public QAbstractNativeEventFilter {
public:
    // The lambda runs once, under function-local static initialization. The filter is installed
    // only when the application runs on X11; elsewhere the atoms stay NONE, and a callback passed
    // to listen is never called.
    static RequestWatcher &instance()
    {
        static RequestWatcher *watcher = [] {
            auto *w = new RequestWatcher; // lives as long as the application's filters
            if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
                xcb_connection_t *connection = x11->connection();
                w->m_clipboard = internAtom(connection, "CLIPBOARD");
                w->m_targets = internAtom(connection, "TARGETS");
                w->m_timestamp = internAtom(connection, "TIMESTAMP");
                qGuiApp->installNativeEventFilter(w);
            }
            return w;
        }();
        return *watcher;
    }

    void listen(std::function<void(unsigned long)> onFetched) { m_onFetched = std::move(onFetched); }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (!m_onFetched || eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // Masking with 0x7f clears the bit the server sets on events delivered through SendEvent,
        // so those are matched too.
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto *request = reinterpret_cast<const xcb_selection_request_event_t *>(event);
        // PRIMARY is a predefined atom and needs no interning.
        const bool ours = request->selection == m_clipboard || request->selection == XCB_ATOM_PRIMARY;
        // The list of types and the time of ownership are not the contents.
        if (!ours || request->target == m_targets || request->target == m_timestamp)
            return false;
        std::function<void(unsigned long)> onFetched = m_onFetched; // it may stop the listening
        onFetched(request->requestor);
        return false; // Qt answers the request
    }

private:
    std::function<void(unsigned long)> m_onFetched;
    xcb_atom_t m_clipboard = XCB_ATOM_NONE;
    xcb_atom_t m_targets = XCB_ATOM_NONE;
    xcb_atom_t m_timestamp = XCB_ATOM_NONE;
};

} // namespace

void restoreSelection(Selection which, const ClipboardSnapshot &snapshot)
{
    // The snapshot is not the text putPlainText offered, so a callback from an earlier
    // putPlainText must stop firing before the contents change.
    RequestWatcher::instance().listen({});
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (snapshot.empty()) {
        clipboard->clear(modeOf(which));
        return;
    }
    // X11 carries one item; should a snapshot ever hold more, the first one
    // is the selection's item.
    auto *data = new QMimeData;
    // setData replaces an earlier value of the same type, so with duplicate types the last entry
    // wins.
    for (const ClipboardEntry &entry : snapshot.front().entries)
        data->setData(entry.type, entry.data);
    clipboard->setMimeData(data, modeOf(which)); // takes ownership
}

void putPlainText(const QString &text, std::function<void(unsigned long requestor)> onFetched)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Cleared while both setMimeData calls run, and only set again once both selections hold the
    // new text.
    RequestWatcher::instance().listen({});
    auto *data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data, QClipboard::Clipboard);
    // Without PRIMARY support only CLIPBOARD gets the text.
    if (clipboard->supportsSelection()) {
        auto *selection = new QMimeData;
        selection->setText(text);
        clipboard->setMimeData(selection, QClipboard::Selection);
    }
    RequestWatcher::instance().listen(std::move(onFetched));
}

// False when not on X11, when the query fails, or when CLIPBOARD_MANAGER has no owner.
bool clipboardManagerRuns()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return false;
    xcb_connection_t *connection = x11->connection();
    const xcb_atom_t manager = internAtom(connection, "CLIPBOARD_MANAGER");
    xcb_get_selection_owner_reply_t *reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, manager), nullptr);
    const bool runs = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return runs;
}

ClipboardSnapshot ownContents(Selection which)
{
    if (!ownsSelection(which))
        return {};
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(modeOf(which));
    if (!data)
        return {};
    ClipboardItem item;
    for (const QString &type : data->formats()) {
        // Keeps the same types readSelection keeps: for formats text/plain, image/png and
        // application/x-qt-image, only text/plain and image/png remain.
        if (type.contains(QLatin1Char('/')) && type != QLatin1String("application/x-qt-image"))
            item.entries.push_back({type, data->data(type)});
    }
    if (item.entries.empty())
        return {};
    // A snapshot with its single item.
    return {std::move(item)};
}

bool ownsSelection(Selection which)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    return which == Selection::clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
}

} // namespace platform::pasteboard
