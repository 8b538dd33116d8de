#pragma once

#include <optional>
#include <string>

namespace platform {

// Starting the application at login, the freedesktop way: a desktop entry in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart) that runs `executable`.
// Returns an error description, or nothing on success. The entry is written
// atomically; an existing entry of the same name is replaced.
std::optional<std::string> registerAutostart(const std::string &entryName, const std::string &displayName,
                                             const std::string &executable);

// For an entry registered earlier. An entry the user removed, or switched off
// (Hidden=true, X-GNOME-Autostart-enabled=false, X-MATE-Autostart-enabled=false),
// is left exactly as it is. An entry still on whose Exec line starts another
// program (this one was moved) gets that program replaced by `executable`;
// the line's arguments and the rest of the file are kept. Returns an error
// description, or nothing.
std::optional<std::string> refreshAutostart(const std::string &entryName, const std::string &executable);

// Where that entry lives.
std::string autostartEntryPath(const std::string &entryName);

// `argument` quoted for the Exec key of a desktop entry, so that a path with
// spaces, quotes, $ or % reaches the program as one unchanged argument.
std::string quoteDesktopExecArgument(const std::string &argument);

} // namespace platform
