// readSelection: the X11 selection protocol (ICCCM) on a connection of its
// own, with a time limit for each request.
#include "Clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>

namespace platform::pasteboard {

namespace {

using Clock = std::chrono::steady_clock;

// Holds one conversation with a selection owner on a private window: each fetch writes its answer
// to the same property on that window. The destructor destroys the window, so a Reader must end
// before its display is closed.
class Reader {
public:
    Reader(Display *d, Atom selection, std::chrono::milliseconds perRequest)
        : m_d(d), m_selection(selection), m_perRequest(perRequest)
    {
        // PropertyNotify events are needed to follow an incremental (INCR) transfer piece by
        // piece.
        m_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, m_window, PropertyChangeMask);
        // The property every answer is written to on the reader's window.
        m_property = XInternAtom(d, "PELLORA_SELECTION", False);
        m_incr = XInternAtom(d, "INCR", False);
    }
    ~Reader() { XDestroyWindow(m_d, m_window); }

    struct Value {
        Atom type = None;
        int format = 8;
        std::string bytes; // format 8: the bytes; format 32: one Atom-sized item after another
    };

    // delivered: the value arrived; refused: the owner answered with property None; unanswered: a
    // timeout, a failed property read, or a broken transfer.
    enum class Outcome { delivered, refused, unanswered };
    struct Answer {
        Outcome outcome = Outcome::unanswered;
        Value value;
    };

    // Asks the owner for `target`. Unanswered when the owner does not answer
    // a step in time or the transfer breaks off.
    Answer fetch(Atom target)
    {
        // Clears any leftover value from an earlier fetch, so the next new value belongs to this
        // request.
        XDeleteProperty(m_d, m_window, m_property);
        XConvertSelection(m_d, m_selection, target, m_property, m_window, CurrentTime);
        XEvent event;
        // Events that do not match are taken from the queue and dropped while waiting.
        if (!waitFor(event, [&](const XEvent &e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_window &&
                       e.xselection.selection == m_selection && e.xselection.target == target;
            }))
            return {};
        if (event.xselection.property == None)
            return {Outcome::refused, {}};
        std::optional<Value> value = takeProperty();
        if (!value)
            return {};
        // An INCR answer only announces a transfer. takeProperty has already deleted it, and that
        // deletion tells the owner to start sending pieces.
        if (value->type != m_incr)
            return {Outcome::delivered, std::move(*value)};
        // Large contents come in pieces: each new value of the property is the
        // next piece, an empty one ends the transfer.
        Value whole;
        // Each piece gets its own time limit, so a large transfer can take longer than perRequest
        // in total.
        for (;;) {
            if (!waitFor(event, [&](const XEvent &e) {
                    return e.type == PropertyNotify && e.xproperty.window == m_window &&
                           e.xproperty.atom == m_property && e.xproperty.state == PropertyNewValue;
                }))
                return {};
            std::optional<Value> piece = takeProperty();
            if (!piece)
                return {};
            if (piece->bytes.empty())
                return {Outcome::delivered, std::move(whole)};
            // The type and format of the last non-empty piece are kept.
            whole.type = piece->type;
            whole.format = piece->format;
            whole.bytes += piece->bytes;
        }
    }

    // An empty string when the server returns no name.
    std::string atomName(Atom atom)
    {
        char *name = XGetAtomName(m_d, atom);
        std::string result = name ? name : "";
        if (name)
            XFree(name);
        return result;
    }

private:
    // Reads and deletes the property (the deletion asks an incremental owner
    // for its next piece).
    std::optional<Value> takeProperty()
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // Asks for the whole property in one call and deletes it in the same request (delete is
        // True).
        if (XGetWindowProperty(m_d, m_window, m_property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success) {
            return std::nullopt;
        }
        Value value;
        value.type = type;
        value.format = format;
        if (data) {
            // Xlib hands format 32 items as longs, format 16 as shorts.
            const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            // Each long is narrowed to an Atom, so the bytes hold Atom-sized items, which is the
            // layout readSelection's memcpy loop reads.
            if (format == 32) {
                for (unsigned long i = 0; i < count; ++i) {
                    const Atom atom = Atom(reinterpret_cast<const long *>(data)[i]);
                    value.bytes.append(reinterpret_cast<const char *>(&atom), sizeof atom);
                }
            } else {
                // count is in items: for format 16, count × sizeof(short) bytes are copied; for
                // format 8, count bytes.
                value.bytes.assign(reinterpret_cast<const char *>(data), count * unit);
            }
            XFree(data);
        }
        return value;
    }

    // Waits up to the time limit of one request for the event `match` takes.
    template <typename Match>
    bool waitFor(XEvent &event, Match match)
    {
        const int fd = ConnectionNumber(m_d);
        const Clock::time_point deadline = Clock::now() + m_perRequest;
        for (;;) {
            // Xlib may already have queued events that poll cannot see on the socket; XPending
            // also reads what has arrived, so the queue is drained first.
            while (XPending(m_d) > 0) {
                XNextEvent(m_d, &event);
                if (match(event))
                    return true;
            }
            // For example, with a 200 ms limit and 150 ms gone, poll waits 50 + 1 ms; the extra
            // millisecond keeps rounding down from giving a zero timeout that spins.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd{fd, POLLIN, 0};
            // An interrupted poll just loops and recomputes the time left.
            if (poll(&pfd, 1, int(left.count()) + 1) < 0 && errno != EINTR)
                return false;
            // A closed or broken connection ends the wait as unanswered.
            if (pfd.revents & (POLLERR | POLLHUP))
                return false;
        }
    }

    Display *m_d;
    Atom m_selection;
    std::chrono::milliseconds m_perRequest;
    Window m_window = None;
    Atom m_property = None;
    Atom m_incr = None;
};

// Each Latin-1 byte is one code point, so 0xE9 becomes two UTF-8 bytes.
QByteArray latin1ToUtf8(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())).toUtf8();
}

} // namespace

std::optional<ClipboardSnapshot> readSelection(Selection which, std::chrono::milliseconds perRequest,
                                               const char *displayName)
{
    // Every request below is about this connection's own window and atoms,
    // so none can fail with a protocol error.
    Display *d = XOpenDisplay(displayName);
    if (!d)
        return std::nullopt;
    // The reader's window goes before the connection.
    auto read = [&]() -> std::optional<ClipboardSnapshot> {
        // Starts as an empty snapshot: no owner means an empty selection, not a failed read.
        std::optional<ClipboardSnapshot> snapshot = ClipboardSnapshot{};
        const Atom selection = which == Selection::clipboard ? XInternAtom(d, "CLIPBOARD", False) : XA_PRIMARY;
        if (XGetSelectionOwner(d, selection) == None)
            return snapshot;
        Reader reader(d, selection, perRequest);
        const Atom targetsAtom = XInternAtom(d, "TARGETS", False);
        std::vector<Atom> targets;
        const Reader::Answer list = reader.fetch(targetsAtom);
        // The type list must be atoms (format 32); a refusal, a timeout or another format makes
        // the whole read absent.
        if (list.outcome != Reader::Outcome::delivered || list.value.format != 32)
            return std::nullopt; // without the list of its types nothing can be saved
        // Any trailing bytes shorter than one Atom are ignored.
        for (size_t at = 0; at + sizeof(Atom) <= list.value.bytes.size(); at += sizeof(Atom)) {
            Atom atom;
            std::memcpy(&atom, list.value.bytes.data() + at, sizeof atom);
            targets.push_back(atom);
        }
        std::vector<std::string> names;
        for (Atom atom : targets)
            names.push_back(reader.atomName(atom));
        auto offered = [&](const char *name) { return std::find(names.begin(), names.end(), name) != names.end(); };
        // The one source of "text/plain".
        const char *textSource = offered("UTF8_STRING") ? "UTF8_STRING"
                                 : offered("text/plain") ? "text/plain"
                                 : offered("STRING")     ? "STRING"
                                                         : nullptr;

        ClipboardItem item;
        bool textTaken = false;
        // For example, targets TARGETS, UTF8_STRING, text/plain, STRING and image/png fetch only
        // UTF8_STRING (kept as text/plain) and image/png; the rest are skipped.
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string &name = names[i];
            // Only the first occurrence of the text source is fetched, so a target listed twice is
            // fetched once.
            const bool isText = textSource && name == textSource;
            if (isText) {
                if (textTaken)
                    continue;
                textTaken = true;
            } else if (name.find('/') == std::string::npos || name == "text/plain" ||
                       name == "application/x-qt-image") {
                continue;
            }
            const Reader::Answer answer = reader.fetch(targets[i]);
            // One unanswered request abandons the whole read, so a partial result is never
            // returned.
            if (answer.outcome == Reader::Outcome::unanswered) {
                snapshot.reset();
                break;
            }
            if (answer.outcome == Reader::Outcome::refused)
                continue; // nothing to save: the owner has none of it
            const std::string &bytes = answer.value.bytes;
            if (isText) {
                // STRING is converted from Latin-1; UTF8_STRING and text/plain bytes are kept as
                // they are.
                const QByteArray text = name == "STRING" ? latin1ToUtf8(bytes)
                                                         : QByteArray(bytes.data(), qsizetype(bytes.size()));
                item.entries.push_back({QStringLiteral("text/plain"), text});
            } else {
                item.entries.push_back({QString::fromStdString(name), QByteArray(bytes.data(), qsizetype(bytes.size()))});
            }
        }
        // When every type was refused or skipped, the result is an empty snapshot.
        if (snapshot && !item.entries.empty())
            snapshot->push_back(std::move(item));
        return snapshot;
    };
    std::optional<ClipboardSnapshot> snapshot = read();
    XCloseDisplay(d);
    return snapshot;
}

} // namespace platform::pasteboard
