#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The desktop's two selections that paste reads: CLIPBOARD (copy and paste)
// and PRIMARY (the last selected text, pasted by terminals).
//
// Writing goes through QClipboard on the main thread: while this process owns
// a selection that thread answers the other applications' requests for its
// contents, so it must keep running its event loop until they have been
// served. Reading (readSelection) uses a connection of its own and runs on
// any other thread, so an owner that does not answer never stalls the main
// thread.
namespace platform::pasteboard {

enum class Selection { clipboard, primary };

// One saved representation: a MIME type and its bytes, exactly as offered.
// On X11 every representation travels as bytes, so saving the bytes per type
// restores text, images and anything else unchanged.
struct ClipboardEntry {
    QString type;
    QByteArray data;

    friend bool operator==(const ClipboardEntry &, const ClipboardEntry &) = default;
};

// One item of the clipboard: its representations in the order it lists them.
struct ClipboardItem {
    std::vector<ClipboardEntry> entries;

    friend bool operator==(const ClipboardItem &, const ClipboardItem &) = default;
};

// A selection's items in order. An X11 selection has at most one item; an
// empty selection (no owner, or an owner that offers no content type) is an
// empty snapshot.
using ClipboardSnapshot = std::vector<ClipboardItem>;

// Not on the main thread (a selection this process owns is served there).
// Every content representation of `which`, read into memory, over a
// connection of its own. Each request (the list of types, each type, each
// piece of a large one) gets `perRequest` to be answered, as X11 clients
// allow a slow owner. Absent when the selection cannot be read whole: the
// owner did not answer a request in time, would not list its types, or broke
// off a transfer; a part of the contents is never passed off as all of them.
// A type the owner declines to convert is left out (there is nothing to keep).
//
// Types kept, in the owner's order: MIME types (names with a '/') except
// "application/x-qt-image", which Qt invents beside every image type; the
// owner's text as "text/plain" in UTF-8, taken from UTF8_STRING when offered,
// else from a "text/plain" target, else from STRING (Latin-1). X11 protocol
// targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, ...) are not contents.
std::optional<ClipboardSnapshot> readSelection(Selection which, std::chrono::milliseconds perRequest,
                                               const char *displayName = nullptr);

// Main thread. Makes `snapshot` the contents of `which`, whatever is there
// now. An empty snapshot leaves the selection empty (this process gives up
// ownership).
void restoreSelection(Selection which, const ClipboardSnapshot &snapshot);

// Main thread. Offers `text` as plain text on both CLIPBOARD and PRIMARY.
// `onFetched` (may be empty) is called on the main thread each time another
// X client asks for the text (its contents, not only the list of its types),
// with the window the client named for the answer, before the answer goes
// out; it must not change the selections itself. It is called no more once
// either selection gets other contents.
void putPlainText(const QString &text, std::function<void(unsigned long requestor)> onFetched = {});

// Main thread. Whether this process owns `which` now (its contents are the
// ones this process put there last).
bool ownsSelection(Selection which);

// Main thread. Whether a clipboard manager runs (owns CLIPBOARD_MANAGER): it
// takes over CLIPBOARD from a program that quits, which Qt asks it to do.
bool clipboardManagerRuns();

// Main thread. What this process offers on `which` now, as a snapshot (the
// types readSelection keeps); empty when another client owns it.
ClipboardSnapshot ownContents(Selection which);

// The two selections' contents as bytes, and back (false on bytes that are
// not such an encoding).
QByteArray encodeSelections(const ClipboardSnapshot &clipboard, const ClipboardSnapshot &primary);
bool decodeSelections(const QByteArray &bytes, ClipboardSnapshot &clipboard, ClipboardSnapshot &primary);

// Blocking, for a program of its own (no Qt clipboard in the process): owns
// each selection whose snapshot is not empty and serves it over a connection
// of its own until other clients have taken every one of them over. A
// representation too large for one X request is not offered (no incremental
// transfer).
void keepSelections(const ClipboardSnapshot &clipboard, const ClipboardSnapshot &primary,
                    const char *displayName = nullptr);

} // namespace platform::pasteboard
