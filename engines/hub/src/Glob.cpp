#include "hub/Glob.h"

#include <fnmatch.h>

namespace hub {

bool globMatch(const std::string &pattern, const std::string &name)
{
    std::string p = pattern;
    if (!p.empty() && p.back() == '/')
        p += '*';
    // Without FNM_PATHNAME "*" crosses "/", and FNM_NOESCAPE keeps "\" literal,
    // which is what fnmatch.fnmatch does on POSIX.
    return ::fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

bool matchesAny(const std::vector<std::string> &patterns, const std::string &name)
{
    for (const auto &p : patterns)
        if (globMatch(p, name))
            return true;
    return false;
}

} // namespace hub
