// keepSelections, the serving of a selection, and the encoding that carries
// the contents to the keeping process.

// Qt before Xlib, whose macros (Status, Bool) clash with Qt's names.
#include <QDataStream>
#include <QIODevice>

#include "SelectionServing.h"

#include <X11/Xatom.h>

#include <vector>

namespace platform::pasteboard {

namespace {

// Leads every encoding; decodeSelections rejects bytes that do not start with it.
constexpr quint32 kMagic = 0x50434c50; // "PCLP"

// Layout per selection: a quint32 count, then a type and its bytes for each entry. Only the first
// item is written, and an empty snapshot is written as count 0.
void write(QDataStream &stream, const ClipboardSnapshot &snapshot)
{
    const std::vector<ClipboardEntry> none;
    const std::vector<ClipboardEntry> &entries = snapshot.empty() ? none : snapshot.front().entries;
    stream << quint32(entries.size());
    for (const ClipboardEntry &entry : entries)
        stream << entry.type << entry.data;
}

// The loop stops once the stream reports an error. A count of 0 yields an empty snapshot, so an
// empty selection round-trips as empty. The result is the stream's status after the last read.
bool read(QDataStream &stream, ClipboardSnapshot &snapshot)
{
    quint32 count = 0;
    stream >> count;
    ClipboardItem item;
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        ClipboardEntry entry;
        stream >> entry.type >> entry.data;
        item.entries.push_back(std::move(entry));
    }
    snapshot.clear();
    if (!item.entries.empty())
        snapshot.push_back(std::move(item));
    return stream.status() == QDataStream::Ok;
}

// One selection that keepSelections serves. entries points into the caller's snapshot, which must
// outlive the serving loop, and owned turns false on SelectionClear.
struct Kept {
    Atom selection = None;
    const std::vector<ClipboardEntry> *entries = nullptr;
    bool owned = false;
};

} // namespace

// With an empty event mask, XSendEvent delivers to the client that created the requestor window.
// XFlush sends the event at once instead of holding it until the next request.
void notifyRequestor(Display *d, const XSelectionRequestEvent &request, Atom property)
{
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = property;
    reply.time = request.time;
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent *>(&reply));
    XFlush(d);
}

void answerRequest(Display *d, const XSelectionRequestEvent &request, const std::vector<ClipboardEntry> &entries)
{
    Atom answered = None;
    const Atom property = request.property != None ? request.property : request.target; // obsolete requestors
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // The request size limit is in 4-byte units, with 1024 bytes kept back for the request's own
    // fields. For example, 65535 units give 262140 − 1024 = 261116 bytes; with the extended limit
    // the bound is larger.
    const long maxBytes = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) * 4 - 1024
                                                         : XMaxRequestSize(d) * 4 - 1024;
    // TARGETS answers with an atom list: TARGETS itself, each type small enough to send, and
    // UTF8_STRING after text/plain.
    if (request.target == XInternAtom(d, "TARGETS", False)) {
        std::vector<Atom> targets{XInternAtom(d, "TARGETS", False)};
        for (const ClipboardEntry &entry : entries) {
            if (entry.data.size() > maxBytes)
                continue;
            targets.push_back(XInternAtom(d, entry.type.toUtf8().constData(), False));
            if (entry.type == QLatin1String("text/plain"))
                targets.push_back(utf8);
        }
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(targets.data()), int(targets.size()));
        answered = property;
    } else {
        // The first entry matching the target wins, and UTF8_STRING is served from the text/plain
        // bytes. The property is typed as the requested target. With no match, answered stays
        // None, which tells the requestor the request was refused.
        for (const ClipboardEntry &entry : entries) {
            const bool text = entry.type == QLatin1String("text/plain");
            if (entry.data.size() > maxBytes ||
                (request.target != XInternAtom(d, entry.type.toUtf8().constData(), False) &&
                 !(text && request.target == utf8)))
                continue;
            XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(entry.data.constData()), int(entry.data.size()));
            answered = property;
            break;
        }
    }
    // Every request gets a SelectionNotify, refused ones with None, so no requestor waits for an
    // answer that never comes.
    notifyRequestor(d, request, answered);
}

QByteArray encodeSelections(const ClipboardSnapshot &clipboard, const ClipboardSnapshot &primary)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << kMagic;
    write(stream, clipboard);
    write(stream, primary);
    return bytes;
}

bool decodeSelections(const QByteArray &bytes, ClipboardSnapshot &clipboard, ClipboardSnapshot &primary)
{
    QDataStream stream(bytes);
    quint32 magic = 0;
    stream >> magic;
    // Needs the marker, both selections read without error, and no bytes left over; the checks
    // stop at the first failure.
    return magic == kMagic && read(stream, clipboard) && read(stream, primary) && stream.atEnd();
}

void keepSelections(const ClipboardSnapshot &clipboard, const ClipboardSnapshot &primary, const char *displayName)
{
    Display *d = XOpenDisplay(displayName);
    if (!d)
        return;
    // An unmapped 1×1 window that only serves as the selections' owner.
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    std::vector<Kept> kept;
    for (const auto &[selection, snapshot] : {std::pair{XInternAtom(d, "CLIPBOARD", False), &clipboard},
                                              std::pair{Atom(XA_PRIMARY), &primary}}) {
        if (snapshot->empty())
            continue;
        // Ownership is checked right after taking it. A selection this process did not get is
        // recorded as not owned and never served.
        XSetSelectionOwner(d, selection, window, CurrentTime);
        kept.push_back({selection, &snapshot->front().entries, XGetSelectionOwner(d, selection) == window});
    }
    auto anyOwned = [&] {
        for (const Kept &k : kept)
            if (k.owned)
                return true;
        return false;
    };
    // Returns once every kept selection has been cleared by another client taking it over, or at
    // once when none was taken.
    while (anyOwned()) {
        XEvent event;
        XNextEvent(d, &event);
        // Each event is compared against each kept selection; a SelectionRequest is answered from
        // that selection's entries.
        for (Kept &k : kept) {
            if (event.type == SelectionClear && event.xselectionclear.selection == k.selection)
                k.owned = false;
            else if (event.type == SelectionRequest && event.xselectionrequest.selection == k.selection)
                answerRequest(d, event.xselectionrequest, *k.entries);
        }
        // A request for a selection not kept here is answered with no entries, which is a refusal,
        // so its requestor is not left waiting.
        if (event.type == SelectionRequest) {
            bool known = false;
            for (const Kept &k : kept)
                known = known || event.xselectionrequest.selection == k.selection;
            if (!known)
                answerRequest(d, event.xselectionrequest, {});
        }
    }
    XDestroyWindow(d, window);
    XCloseDisplay(d);
}

} // namespace platform::pasteboard
