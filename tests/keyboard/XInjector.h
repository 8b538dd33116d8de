#pragma once

// The tests' own key injector: XTest on a connection of its own, independent
// of the code under test. Keys are named by keysym and matched to the first
// keycode that carries them, so "Super_R" presses only the right Super key.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class XInjector {
public:
    explicit XInjector(const char *displayName = nullptr);
    ~XInjector();
    XInjector(const XInjector &) = delete;
    XInjector &operator=(const XInjector &) = delete;

    bool ok() const { return m_display != nullptr; }
    // From now on keys come from the server's own keyboard device, as a
    // person's typing does, not from its XTEST device (the pointer stays on
    // XTest). False when the server has no such device.
    bool typeAsKeyboard();
    // keysym names as in <X11/keysymdef.h> without the XK_ prefix: "Super_R", "a".
    void press(const char *keysymName);
    void release(const char *keysymName);
    void tap(const char *keysymName);
    // Presses the keys in order and releases them the other way round:
    // {"Control_L", "w"} is Ctrl+W.
    void tapChord(const std::vector<const char *> &keysymNames);
    // Moves the pointer to (x, y) on the screen and clicks the first button.
    void click(int x, int y);
    // By keycode, for keys whose symbol the test has just moved.
    void sendKeycode(int keycode, bool press);
    // Is any key carrying this keysym down right now (independent check)?
    bool isDown(const char *keysymName);
    // The keycode the injector uses for the keysym.
    int keycode(const char *keysymName);
    // Grabs the key with any modifier on this connection, as a competing
    // application would; held until this injector goes. False when refused.
    bool grabKey(const char *keysymName);
    // Sends a key event straight to `window` (XSendEvent), as some tools
    // do; `state` holds the X modifier mask the event claims.
    void sendKeyTo(unsigned long window, const char *keysymName, unsigned state, bool press);

private:
    void send(const char *keysymName, bool press);
    void *m_display = nullptr;
    void *m_keyboard = nullptr; // the XDevice of typeAsKeyboard()
};

} // namespace testsupport
