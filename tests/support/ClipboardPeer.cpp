// Other X clients around the clipboard, for the desktop-session tests.
//
//   clipboard_peer manager DELAY_MS...
//       A clipboard manager, as desktops run them: owns CLIPBOARD_MANAGER and,
//       each time CLIPBOARD gets a new owner, reads it after each DELAY_MS
//       (counted from the change) and prints "read TEXT" (TEXT: base64 of its
//       text/plain, "-" when it could not be read). On a SAVE_TARGETS request
//       (an owner that quits hands its contents over) it reads CLIPBOARD
//       whole, takes it over, answers, prints "saved" and serves it from then.
//   clipboard_peer own KIND DELAY_MS
//       Owns CLIPBOARD (KIND "text": text/plain "slow clip"; "text+image": also
//       an image/png) and PRIMARY (text/plain "slow selection"), and answers
//       every request DELAY_MS late; -1 never answers. Prints "owning", and
//       "lost CLIPBOARD" / "lost PRIMARY" when another client takes one.
//
// Both run until killed or stdin closes.
#include "SelectionServing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace pb = platform::pasteboard;
using Clock = std::chrono::steady_clock;

namespace {

void out(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

using Contents = std::vector<pb::ClipboardEntry>;

Atom atom(Display *d, const char *name) { return XInternAtom(d, name, False); }

Contents fromSnapshot(const pb::ClipboardSnapshot &snapshot)
{
    return snapshot.empty() ? Contents{} : snapshot.front().entries;
}

std::string textOf(const std::optional<pb::ClipboardSnapshot> &snapshot)
{
    if (!snapshot)
        return "-";
    for (const pb::ClipboardEntry &entry : fromSnapshot(*snapshot))
        if (entry.type == QLatin1String("text/plain"))
            return entry.data.toBase64().toStdString();
    return "";
}

// Waits for the next event up to `until`; false when the time is up. Ends the
// program when stdin closes.
bool nextEvent(Display *d, XEvent &event, Clock::time_point until)
{
    for (;;) {
        if (XPending(d) > 0) {
            XNextEvent(d, &event);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(fds, 2, int(std::min<long long>(left, 1000000)));
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                std::exit(0);
        }
    }
}

int runManager(Display *d, const std::vector<int> &delays)
{
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = atom(d, "CLIPBOARD");
    XSetSelectionOwner(d, atom(d, "CLIPBOARD_MANAGER"), window, CurrentTime);
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(d, &fixesEvent, &fixesError))
        return 3;
    XFixesSelectSelectionInput(d, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    Contents saved; // served once taken over
    std::vector<Clock::time_point> reads;
    out("managing");
    for (;;) {
        Clock::time_point until = Clock::now() + std::chrono::hours(1);
        if (!reads.empty())
            until = reads.front();
        XEvent event;
        if (!nextEvent(d, event, until)) {
            reads.erase(reads.begin());
            out("read " + textOf(pb::readSelection(pb::Selection::clipboard, std::chrono::seconds(5))));
            continue;
        }
        if (event.type == fixesEvent + XFixesSelectionNotify) {
            const auto &notify = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
            if (notify.owner == window || notify.owner == None)
                continue;
            reads.clear();
            for (int delay : delays)
                reads.push_back(Clock::now() + std::chrono::milliseconds(delay));
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent &request = event.xselectionrequest;
            if (request.selection == clipboard) {
                pb::answerRequest(d, request, saved);
            } else if (request.target == atom(d, "SAVE_TARGETS")) {
                const auto whole = pb::readSelection(pb::Selection::clipboard, std::chrono::seconds(5));
                if (whole) {
                    saved = fromSnapshot(*whole);
                    XSetSelectionOwner(d, clipboard, window, CurrentTime);
                }
                pb::notifyRequestor(d, request, whole ? request.property : None);
                out(whole ? "saved" : "not saved");
            } else {
                pb::notifyRequestor(d, request, None);
            }
        }
    }
}

int runOwner(Display *d, const std::string &kind, int delay)
{
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = atom(d, "CLIPBOARD");
    Contents clip{{QStringLiteral("text/plain"), QByteArrayLiteral("slow clip")}};
    if (kind == "text+image")
        clip.push_back({QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n-not-really-an-image-", 29)});
    const Contents selection{{QStringLiteral("text/plain"), QByteArrayLiteral("slow selection")}};
    XSetSelectionOwner(d, clipboard, window, CurrentTime);
    XSetSelectionOwner(d, XA_PRIMARY, window, CurrentTime);
    XSync(d, False);
    out("owning");
    for (;;) {
        XEvent event;
        nextEvent(d, event, Clock::now() + std::chrono::hours(1));
        if (event.type == SelectionClear) {
            out(event.xselectionclear.selection == clipboard ? "lost CLIPBOARD" : "lost PRIMARY");
        } else if (event.type == SelectionRequest && delay >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const XSelectionRequestEvent &request = event.xselectionrequest;
            pb::answerRequest(d, request, request.selection == clipboard ? clip : selection);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Display *d = XOpenDisplay(nullptr);
    if (!d || argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "manager") {
        std::vector<int> delays;
        for (int i = 2; i < argc; ++i)
            delays.push_back(std::atoi(argv[i]));
        return runManager(d, delays);
    }
    if (mode == "own" && argc == 4)
        return runOwner(d, argv[2], std::atoi(argv[3]));
    return 2;
}
