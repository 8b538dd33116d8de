#pragma once

// SIGTERM (a logout, `kill`) and SIGINT (Ctrl+C) end the program the way the
// menu's quit does: the event loop ends, main returns 0 and the destructors
// run. Among them the clipboard's: a clipboard manager takes over what this
// process still offers on the clipboard, which the default death would lose.
class QuitSignals {
public:
    // Main thread, once, after the application object exists.
    static void install();
};
