#pragma once

// Which process an X client is (X-Resource extension): known for clients
// connected on this machine. Each call opens its own short connection, so it
// is safe from any thread and never touches the Qt connection.

#include <cstdint>
#include <optional>

namespace platform {

// The process of the client that created `window` (the window need not exist
// any more while its client is connected). Absent when the server cannot say.
std::optional<int32_t> processOfWindowClient(unsigned long window, const char *displayName = nullptr);

// Whether any client of the display belongs to process `pid`. Absent when the
// server cannot say (no display, no X-Resource extension).
std::optional<bool> processHasClient(int32_t pid, const char *displayName = nullptr);

} // namespace platform
