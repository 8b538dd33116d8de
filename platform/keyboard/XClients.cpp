#include "XClients.h"

#include "XConnection.h"

#include <X11/extensions/XRes.h>

#include <vector>

namespace platform {

std::optional<std::vector<pid_t>> x11::clientPids(Display *d, XID client)
{
    int eventBase = 0, errorBase = 0;
    if (!XResQueryExtension(d, &eventBase, &errorBase))
        return std::nullopt;
    XResClientIdSpec spec{client, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue *values = nullptr;
    x11::ErrorTrap trap(d);
    const Status status = XResQueryClientIds(d, 1, &spec, &count, &values);
    std::optional<std::vector<pid_t>> pids;
    if (status == Success && trap.sync() == Success) {
        pids.emplace();
        for (long i = 0; i < count; ++i) {
            if (values[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
                const pid_t p = XResGetClientPid(&values[i]);
                if (p > 0)
                    pids->push_back(p);
            }
        }
    }
    if (values)
        XResClientIdsDestroy(count, values);
    return pids;
}

std::optional<int32_t> processOfWindowClient(unsigned long window, const char *displayName)
{
    x11::Connection connection(displayName);
    if (!connection || window == 0)
        return std::nullopt;
    const auto pids = x11::clientPids(connection.display(), window);
    if (!pids || pids->empty())
        return std::nullopt;
    return int32_t(pids->front());
}

std::optional<bool> processHasClient(int32_t pid, const char *displayName)
{
    x11::Connection connection(displayName);
    if (!connection)
        return std::nullopt;
    const auto pids = x11::clientPids(connection.display(), 0);
    if (!pids)
        return std::nullopt;
    for (pid_t p : *pids)
        if (p == pid)
            return true;
    return false;
}

} // namespace platform
