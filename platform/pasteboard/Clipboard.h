#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// The desktop clipboard (X11 CLIPBOARD selection) through QClipboard.
//
// Main thread only: the clipboard belongs to the GUI thread, and while this
// process owns the clipboard that thread answers the other applications'
// requests for its contents, so it must keep running its event loop until
// they have been served.
namespace platform::pasteboard {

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

// The clipboard's items in order. The X11 clipboard has at most one item; an
// empty clipboard (no owner, or an owner that offers no MIME type) is an
// empty snapshot.
using ClipboardSnapshot = std::vector<ClipboardItem>;

// Every MIME representation of the current clipboard, read into memory.
// X11 protocol targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS and other
// names without a '/') are not contents and are left out, and so is
// "application/x-qt-image", which Qt invents beside every image type.
ClipboardSnapshot snapshotClipboard();

// Makes `snapshot` the clipboard's contents, whatever is there now. An empty
// snapshot leaves the clipboard empty (this process gives up ownership).
void restoreClipboard(const ClipboardSnapshot &snapshot);

// Replaces the clipboard's contents by `text` as plain text only.
void putPlainText(const QString &text);

} // namespace platform::pasteboard
