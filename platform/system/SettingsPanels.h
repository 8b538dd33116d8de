#pragma once

#include <string>
#include <string_view>
#include <vector>

// Opening the desktop's own settings pages for the two permissions: the
// accessibility page and the sound (microphone) page.

namespace platform {

enum class SettingsPage { accessibility, sound };

struct SettingsCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const SettingsCommand &) const = default;
};

// The commands that open `page`, best first. `currentDesktop` is the value of
// XDG_CURRENT_DESKTOP (names separated by ':'): the running desktop's own tool
// comes first, the other desktops' tools follow, and for the sound page a
// PulseAudio volume control comes last.
std::vector<SettingsCommand> settingsCommands(SettingsPage page, std::string_view currentDesktop);

struct OpenedSettings {
    bool started = false;
    // The command line started, or why nothing was.
    std::string detail;
};

// Starts the first installed command for `page`, detached from this process,
// so it outlives a restart. Never waits for it.
OpenedSettings openSettingsPage(SettingsPage page);

} // namespace platform
