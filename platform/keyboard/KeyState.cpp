#include "KeyState.h"

#include "XConnection.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace platform {

XResult<bool> isKeyDown(uint32_t keysym, const char *displayName)
{
    x11::Connection conn(displayName);
    if (!conn)
        return XResult<bool>::failure(conn.error());
    Display *d = conn.display();

    char keys[32] = {};
    XQueryKeymap(d, keys);
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    for (int code = minCode; code <= maxCode && code < 256; ++code) {
        if (XkbKeycodeToKeysym(d, KeyCode(code), 0, 0) != keysym)
            continue;
        if (keys[code / 8] & (1 << (code % 8)))
            return XResult<bool>::success(true);
    }
    return XResult<bool>::success(false);
}

XResult<bool> isRightSuperDown(const char *displayName)
{
    return isKeyDown(XK_Super_R, displayName);
}

} // namespace platform
