#pragma once

#include <optional>

// The user's clipboard outlives the program. After a paste the program serves
// the user's own contents again, and on X11 they end with the program that
// serves them. When it quits, a clipboard manager takes CLIPBOARD over where
// one runs (Qt asks it to as the application object goes); where none runs, a
// small process of the same executable takes both selections over and serves
// them until other programs put something new there.
class ClipboardKeeper {
public:
    // The argument that starts the executable as that process, with a file
    // that holds the contents (the process deletes it).
    static constexpr const char *argument = "--keep-clipboard";

    // Main thread, as the program quits (QCoreApplication::aboutToQuit).
    static void handOverOnQuit();

    // For main(), before the application object: when the arguments start
    // the keeping process, runs it to its end and gives its exit status.
    static std::optional<int> runIfAsked(int argc, char *argv[]);
};
