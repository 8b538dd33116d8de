#!/usr/bin/python3
# GTK stand-ins for the insertion tests, run with Debian's python3-gi.
#
#   gtk_target.py vte FILE    a VTE terminal (the widget of GNOME's terminal)
#                             whose shell copies what it is typed into FILE
#   gtk_target.py entry FILE  a GTK text entry that writes its text to FILE
#                             on every change; it starts with the text of
#                             ENTRY_TEXT, holds at most MAX_LENGTH characters
#                             when that is set, and writes FILE once at start
#
# Prints "ready pid=N" once the window is active and the widget focused and
# (for the terminal) the shell reads its input. Runs until stdin closes.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

mode, path = sys.argv[1], sys.argv[2]
window = Gtk.Window(title="insertion %s target" % mode)
window.set_default_size(420, 240)
state = {"child": mode != "vte"}

if mode == "vte":
    gi.require_version("Vte", "2.91")
    from gi.repository import Vte  # noqa: E402

    widget = Vte.Terminal()
    ready_file = path + ".ready"
    # Raw input, no echo: every pasted byte reaches the file as it is.
    script = 'stty -icanon -echo; : > "$1.ready"; exec cat > "$1"'
    widget.spawn_async(Vte.PtyFlags.DEFAULT, None, ["/bin/sh", "-c", script, "sh", path], None,
                       GLib.SpawnFlags.DEFAULT, None, None, -1, None, None, None)
else:
    widget = Gtk.Entry()

    def changed(entry):
        with open(path, "w", encoding="utf-8") as f:
            f.write(entry.get_text())

    widget.set_max_length(int(os.environ.get("MAX_LENGTH", "0")))
    widget.set_text(os.environ.get("ENTRY_TEXT", ""))
    changed(widget)
    widget.connect("changed", changed)

window.add(widget)
window.show_all()
widget.grab_focus()
if mode == "entry":
    widget.set_position(-1)  # the caret at the end, nothing selected


def poll():
    if mode == "vte" and not state["child"]:
        state["child"] = os.path.exists(path + ".ready")
    if state["child"] and window.is_active() and widget.has_focus():
        print("ready pid=%d" % os.getpid(), flush=True)
        return False
    window.present()
    return True


GLib.timeout_add(50, poll)
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *a: Gtk.main_quit() or False)
Gtk.main()
