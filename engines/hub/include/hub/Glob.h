#pragma once

#include <string>
#include <vector>

namespace hub {

// Python fnmatch semantics, as the hub's own tools filter file names: "*"
// matches any run of characters including "/", "?" one character, "[seq]" and
// "[!seq]" a set; a backslash is an ordinary character. A pattern that ends in
// "/" stands for everything below that folder.
bool globMatch(const std::string &pattern, const std::string &name);

// True when `name` matches any of `patterns` (an empty list matches nothing).
bool matchesAny(const std::vector<std::string> &patterns, const std::string &name);

} // namespace hub
