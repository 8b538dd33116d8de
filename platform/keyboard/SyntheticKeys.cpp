#include "SyntheticKeys.h"

#include "GrabRelease.h"
#include "XConnection.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace platform {

namespace {

std::string keysymLabel(uint32_t keysym)
{
    const char *name = XKeysymToString(keysym);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", keysym);
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// Opens `conn` on `displayName`; fails when that server has no XTest.
XStatus openForXTest(x11::Connection &conn, const char *displayName)
{
    conn = x11::Connection(displayName);
    if (!conn)
        return {conn.error()};
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(conn.display(), &eventBase, &errorBase, &major, &minor))
        return {"the X server at " + x11::displayLabel(displayName) + " has no XTEST extension"};
    return {};
}

XStatus postCodes(Display *d, const std::vector<std::pair<KeyCode, bool>> &events)
{
    x11::ErrorTrap trap(d);
    for (const auto &[code, press] : events)
        XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
    if (int code = trap.sync(); code != Success)
        return {"posting synthetic keys failed: " + trap.describe(code)};
    return {};
}

bool isLockKey(KeySym sym)
{
    return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// The modifier keys that are down now, lock keys left out.
std::vector<KeyCode> heldModifierKeys(Display *d)
{
    char keys[32] = {};
    XQueryKeymap(d, keys);
    std::vector<KeyCode> held;
    XModifierKeymap *map = XGetModifierMapping(d);
    if (!map)
        return held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code == 0 || !(keys[code / 8] & (1 << (code % 8))))
            continue;
        if (isLockKey(XkbKeycodeToKeysym(d, code, 0, 0)))
            continue;
        if (std::find(held.begin(), held.end(), code) == held.end())
            held.push_back(code);
    }
    XFreeModifiermap(map);
    return held;
}

} // namespace

XStatus postKeyEvents(std::span<const KeyEvent> events, const char *displayName)
{
    x11::Connection conn;
    if (XStatus opened = openForXTest(conn, displayName); !opened.ok())
        return opened;
    Display *d = conn.display();

    // Resolve every key before posting any, so a bad keysym never leaves a key
    // half pressed.
    std::vector<std::pair<KeyCode, bool>> codes;
    codes.reserve(events.size());
    for (const KeyEvent &e : events) {
        KeyCode code = XKeysymToKeycode(d, e.keysym);
        if (code == 0)
            return {"no key carries keysym " + keysymLabel(e.keysym) + " on the current keyboard map"};
        codes.emplace_back(code, e.press);
    }
    return postCodes(d, codes);
}

XStatus postKeyEvent(uint32_t keysym, bool press, const char *displayName)
{
    const KeyEvent e{keysym, press};
    return postKeyEvents(std::span<const KeyEvent>(&e, 1), displayName);
}

XStatus postPasteChord(const char *displayName)
{
    x11::Connection conn;
    if (XStatus opened = openForXTest(conn, displayName); !opened.ok())
        return opened;
    Display *d = conn.display();

    KeyCode modifier = XKeysymToKeycode(d, kKeysymShiftL);
    KeyCode key = XKeysymToKeycode(d, kKeysymInsert);
    if (modifier == 0 || key == 0) {
        modifier = XKeysymToKeycode(d, kKeysymControlL);
        key = XKeysymToKeycode(d, kKeysymV);
    }
    if (modifier == 0 || key == 0)
        return {"no key carries Shift and Insert, nor Control and V, on the current keyboard map"};

    releaseKeyboardGrabs();

    const std::vector<KeyCode> held = heldModifierKeys(d);
    std::vector<std::pair<KeyCode, bool>> events;
    for (KeyCode code : held)
        events.emplace_back(code, false);
    events.insert(events.end(), {{modifier, true}, {key, true}, {key, false}, {modifier, false}});
    for (KeyCode code : held)
        events.emplace_back(code, true);
    return postCodes(d, events);
}

} // namespace platform
