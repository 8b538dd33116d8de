#include "SyntheticKeys.h"

#include "XConnection.h"

#include <X11/extensions/XTest.h>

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
} // namespace

XStatus postKeyEvents(std::span<const KeyEvent> events, const char *displayName)
{
    x11::Connection conn(displayName);
    if (!conn)
        return {conn.error()};
    Display *d = conn.display();

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor))
        return {"the X server at " + x11::displayLabel(displayName) + " has no XTEST extension"};

    // Resolve every key before posting any, so a bad keysym never leaves a key
    // half pressed.
    std::vector<KeyCode> codes;
    codes.reserve(events.size());
    for (const KeyEvent &e : events) {
        KeyCode code = XKeysymToKeycode(d, e.keysym);
        if (code == 0)
            return {"no key carries keysym " + keysymLabel(e.keysym) + " on the current keyboard map"};
        codes.push_back(code);
    }

    x11::ErrorTrap trap(d);
    for (size_t i = 0; i < events.size(); ++i)
        XTestFakeKeyEvent(d, codes[i], events[i].press ? True : False, CurrentTime);
    if (int code = trap.sync(); code != Success)
        return {"posting synthetic keys failed: " + trap.describe(code)};
    return {};
}

XStatus postKeyEvent(uint32_t keysym, bool press, const char *displayName)
{
    const KeyEvent e{keysym, press};
    return postKeyEvents(std::span<const KeyEvent>(&e, 1), displayName);
}

XStatus postPasteChord(const char *displayName)
{
    static constexpr KeyEvent chord[] = {
        {kKeysymControlL, true}, {kKeysymV, true}, {kKeysymV, false}, {kKeysymControlL, false}};
    return postKeyEvents(chord, displayName);
}

} // namespace platform
