#include "EventTap.h"

#include "GrabRelease.h"
#include "XConnection.h"
#include "XEventLoop.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

namespace {

struct ModifierKey {
    uint16_t tapCode;
    uint64_t mask;    // device-independent flag
    uint64_t sideBit; // device-dependent flag (0 for Caps Lock)
};

std::optional<ModifierKey> modifierForKeysym(KeySym sym)
{
    using namespace tapkeys;
    using namespace tapflags;
    switch (sym) {
    case XK_Super_R: return ModifierKey{rightCommand, command, rightCommandKey};
    case XK_Super_L: return ModifierKey{leftCommand, command, leftCommandKey};
    case XK_Shift_L: return ModifierKey{leftShift, shift, leftShiftKey};
    case XK_Shift_R: return ModifierKey{rightShift, shift, rightShiftKey};
    case XK_Control_L: return ModifierKey{leftControl, control, leftControlKey};
    case XK_Control_R: return ModifierKey{rightControl, control, rightControlKey};
    case XK_Alt_L:
    case XK_Meta_L: return ModifierKey{leftOption, alternate, leftAlternateKey};
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return ModifierKey{rightOption, alternate, rightAlternateKey};
    case XK_Caps_Lock: return ModifierKey{capsLock, alphaShift, 0};
    default: return std::nullopt;
    }
}

// The taps of this process that hold the right Super key, and the lock that
// keeps a trial grab (canCreate) from overlapping a tap's own grab: two clients
// cannot hold the same key, so the one that came second would fail.
std::recursive_mutex grabLock;
int grabsHeld = 0;

} // namespace

struct KeyboardEventTap::Impl {
    x11::Connection conn;
    std::shared_ptr<x11::EventLoop> loop;
    TapCallback callback = nullptr;
    void *userData = nullptr;
    int xiOpcode = 0;
    int xkbEventBase = -1;

    // Tap-thread state from run() on (the creating thread before).
    bool enabled = true; // as the owner set it; stays true while the key is missing
    bool keyMissing = false; // enabled, but no key carries Super_R
    std::vector<KeyCode> grabbed;
    std::array<std::optional<ModifierKey>, 256> modifiers;
    std::bitset<256> down;
    bool capsLocked = false;

    Display *d() const { return conn.display(); }

    std::vector<KeyCode> rightSuperKeycodes() const
    {
        std::vector<KeyCode> codes;
        for (size_t code = 0; code < modifiers.size(); ++code)
            if (modifiers[code] && modifiers[code]->tapCode == tapkeys::rightCommand)
                codes.push_back(KeyCode(code));
        return codes;
    }

    // Asked of the server each time (not Xlib's cache), so a map that has
    // just changed is read as it is now.
    void readKeymap()
    {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(d(), &minCode, &maxCode);
        modifiers.fill(std::nullopt);
        maxCode = std::min(maxCode, 255);
        int perCode = 0;
        KeySym *map = XGetKeyboardMapping(d(), KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return;
        for (int code = minCode; code <= maxCode; ++code)
            if (perCode > 0)
                modifiers[size_t(code)] = modifierForKeysym(map[(code - minCode) * perCode]);
        XFree(map);
    }

    // The modifier keys already down and the lock state, so the first event's
    // flags are right when the tap starts in the middle of a chord.
    void readKeyboardState()
    {
        char keys[32] = {};
        XQueryKeymap(d(), keys);
        down.reset();
        for (size_t code = 0; code < 256; ++code)
            if (modifiers[code] && modifiers[code]->tapCode != tapkeys::capsLock && (keys[code / 8] & (1 << (code % 8))))
                down.set(code);
        XkbStateRec state{};
        if (XkbGetState(d(), XkbUseCoreKbd, &state) == Success)
            capsLocked = (state.locked_mods & LockMask) != 0;
    }

    bool grab(std::string *error, bool *heldElsewhere = nullptr)
    {
        const std::vector<KeyCode> codes = rightSuperKeycodes();
        if (codes.empty()) {
            if (error)
                *error = "no key carries Super_R on the current keyboard map";
            return false;
        }
        std::lock_guard lock(grabLock);
        x11::ErrorTrap trap(d());
        const Window root = DefaultRootWindow(d());
        for (KeyCode code : codes)
            XGrabKey(d(), code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
        if (const int failure = trap.sync(); failure != Success) {
            for (KeyCode code : codes)
                XUngrabKey(d(), code, AnyModifier, root);
            if (error)
                *error = "cannot grab the right Super key: " + trap.describe(failure) +
                         (failure == BadAccess ? " (another client holds it)" : "");
            if (heldElsewhere)
                *heldElsewhere = failure == BadAccess;
            return false;
        }
        if (grabbed.empty())
            ++grabsHeld;
        grabbed = codes;
        return true;
    }

    void ungrab()
    {
        std::lock_guard lock(grabLock);
        x11::ErrorTrap trap(d());
        for (KeyCode code : grabbed)
            XUngrabKey(d(), code, AnyModifier, DefaultRootWindow(d()));
        if (!grabbed.empty())
            --grabsHeld;
        grabbed.clear();
    }

    uint64_t flags() const
    {
        uint64_t f = tapflags::nonCoalesced | (capsLocked ? tapflags::alphaShift : 0);
        for (size_t code = 0; code < 256; ++code)
            if (down.test(code) && modifiers[code] && modifiers[code]->tapCode != tapkeys::capsLock)
                f |= modifiers[code]->mask | modifiers[code]->sideBit; // Caps Lock counts by its lock
        return f;
    }

    void deliver(TapEventType type, const TapEvent &event)
    {
        // X11 cannot take an observed key from applications: the grab decides
        // which keys are swallowed, so the verdict is not used.
        (void)callback(type, event, userData);
    }

    void onRawKey(unsigned keycode, bool press)
    {
        if (keycode >= 256 || !modifiers[keycode])
            return; // not a modifier: passes, nothing to report
        const ModifierKey &key = *modifiers[keycode];
        if (key.tapCode == tapkeys::capsLock) {
            // Reported once per toggle, on the press; a held key repeats nothing.
            if (press && !down.test(keycode)) {
                down.set(keycode);
                capsLocked = !capsLocked;
                deliver(TapEventType::flagsChanged, {key.tapCode, flags()});
            } else if (!press) {
                down.reset(keycode);
            }
            return;
        }
        // Auto-repeat sends further presses of a held key: not a change.
        if (press == down.test(keycode))
            return;
        down.set(keycode, press);
        deliver(TapEventType::flagsChanged, {key.tapCode, flags()});
    }

    // Every change is followed while the tap is enabled, also while the key
    // is missing: a grab that no longer matches where the key is (moved,
    // gone, or back) disables the tap and tells the owner, who enables it
    // again to grab the key where it is now.
    void onMappingChanged()
    {
        readKeymap();
        if (enabled && rightSuperKeycodes() != grabbed) {
            ungrab();
            enabled = false;
            deliver(TapEventType::tapDisabledByTimeout, {});
        }
    }

    void onEvent(XEvent &event)
    {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard)
                onMappingChanged();
            return;
        }
        // Xlib speaks XKB, so the server tells of map changes this way.
        if (xkbEventBase >= 0 && event.type == xkbEventBase) {
            const auto &xkb = reinterpret_cast<const XkbAnyEvent &>(event);
            if (xkb.xkb_type == XkbMapNotify || xkb.xkb_type == XkbNewKeyboardNotify)
                onMappingChanged();
            return;
        }
        if (event.type == KeyPress || event.type == KeyRelease) {
            // While our grab holds the keyboard the server sends the keys to
            // us as core events and not always as raw ones; the down set
            // drops whichever copy comes second.
            if (enabled)
                onRawKey(event.xkey.keycode, event.type == KeyPress);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xiOpcode)
            return;
        if (!XGetEventData(d(), &event.xcookie))
            return;
        const int type = event.xcookie.evtype;
        if (enabled && (type == XI_RawKeyPress || type == XI_RawKeyRelease)) {
            const auto *raw = static_cast<const XIRawEvent *>(event.xcookie.data);
            onRawKey(unsigned(raw->detail), type == XI_RawKeyPress);
        }
        XFreeEventData(d(), &event.xcookie);
    }

    void setEnabled(bool on)
    {
        if (on == enabled)
            return;
        if (on) {
            readKeymap();
            readKeyboardState();
            enabled = true;
            const bool missing = rightSuperKeycodes().empty();
            // A failed grab leaves nothing grabbed, so the next map change
            // tries again.
            grab(nullptr);
            if (missing && !keyMissing)
                deliver(TapEventType::rightCommandKeyMissing, {});
            keyMissing = missing;
        } else {
            ungrab();
            enabled = false;
        }
    }
};

KeyboardEventTap::KeyboardEventTap(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}

KeyboardEventTap::~KeyboardEventTap()
{
    if (m_impl && m_impl->conn)
        m_impl->ungrab();
}

std::unique_ptr<KeyboardEventTap> KeyboardEventTap::create(TapCallback callback, void *userData, std::string *error,
                                                           const char *displayName, bool *keyHeldElsewhere)
{
    if (keyHeldElsewhere)
        *keyHeldElsewhere = false;
    auto fail = [error](std::string message) {
        if (error)
            *error = std::move(message);
        return nullptr;
    };
    if (!callback)
        return fail("no callback given");
    auto impl = std::make_unique<Impl>();
    impl->conn = x11::Connection(displayName);
    if (!impl->conn)
        return fail(impl->conn.error());
    impl->callback = callback;
    impl->userData = userData;
    Display *d = impl->d();

    int event = 0, errorBase = 0;
    if (!XQueryExtension(d, "XInputExtension", &impl->xiOpcode, &event, &errorBase))
        return fail("the X server has no XInput extension");
    // 2.2: raw events reach us also while another client grabs the keyboard.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        return fail("the X server's XInput is older than 2.2");

    // Held keys repeat as presses only, never as release+press pairs.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(d, True, &detectable);
    int xkbOpcode = 0, xkbEvent = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(d, &xkbOpcode, &xkbEvent, &xkbError, &xkbMajor, &xkbMinor)) {
        impl->xkbEventBase = xkbEvent;
        const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
    }

    impl->readKeymap();
    impl->readKeyboardState();
    if (!impl->grab(error, keyHeldElsewhere))
        return nullptr;

    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask eventMask{XIAllMasterDevices, int(sizeof mask), mask};
    x11::ErrorTrap trap(d);
    XISelectEvents(d, DefaultRootWindow(d), &eventMask, 1);
    if (const int failure = trap.sync(); failure != Success) {
        impl->ungrab();
        return fail("cannot select raw key events: " + trap.describe(failure));
    }
    impl->loop = std::make_shared<x11::EventLoop>(d);
    x11::addGrabHolder(impl->loop, d); // holds the keyboard while the hotkey is down
    return std::unique_ptr<KeyboardEventTap>(new KeyboardEventTap(std::move(impl)));
}

bool KeyboardEventTap::canCreate(std::string *error, const char *displayName, bool *keyHeldElsewhere)
{
    if (keyHeldElsewhere)
        *keyHeldElsewhere = false;
    // Held for the whole trial: no tap of ours grabs while the trial holds the key.
    std::lock_guard lock(grabLock);
    if (grabsHeld > 0)
        return true;
    auto passAll = [](TapEventType, const TapEvent &, void *) { return TapVerdict::pass; };
    return create(passAll, nullptr, error, displayName, keyHeldElsewhere) != nullptr;
}

void KeyboardEventTap::run()
{
    Impl *impl = m_impl.get();
    impl->loop->run([impl](XEvent &event) { impl->onEvent(event); });
    impl->ungrab();
    XSync(impl->d(), False);
}

void KeyboardEventTap::setEnabled(bool enabled)
{
    Impl *impl = m_impl.get();
    impl->loop->post([impl, enabled] { impl->setEnabled(enabled); });
}

void KeyboardEventTap::invalidate()
{
    m_impl->loop->quit();
}

} // namespace platform
