#include "LinuxPermissionProbe.h"

#include <EventTap.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>

#include <string>

namespace platform {

namespace {

constexpr const char *kA11yService = "org.a11y.Bus";
constexpr const char *kA11yPath = "/org/a11y/bus";
constexpr const char *kA11yStatus = "org.a11y.Status";

// Asks the audio server who it is, on a private main loop with a deadline.
// `answered` tells whether a server is there to record from; whether it has a
// default source is the recording's concern (no device), not a permission.
struct PulseQuery {
    pa_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    bool done = false;
    bool answered = false;

    ~PulseQuery()
    {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_mainloop_free(loop);
    }

    static void onServerInfo(pa_context *, const pa_server_info *info, void *self)
    {
        auto *q = static_cast<PulseQuery *>(self);
        q->answered = info != nullptr;
        q->done = true;
    }

    static void onState(pa_context *c, void *self)
    {
        auto *q = static_cast<PulseQuery *>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            pa_operation *op = pa_context_get_server_info(c, onServerInfo, q);
            if (op)
                pa_operation_unref(op);
            else
                q->done = true;
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            q->done = true;
            break;
        default:
            break;
        }
    }

    bool run(std::chrono::milliseconds timeout)
    {
        loop = pa_mainloop_new();
        if (!loop)
            return false;
        context = pa_context_new(pa_mainloop_get_api(loop), "PelloraDedurev probe");
        if (!context)
            return false;
        pa_context_set_state_callback(context, onState, this);
        // NOAUTOSPAWN: a probe must never start an audio server behind the user's back.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Wake at least every 50 ms so the deadline holds even when the
            // server never answers.
            if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0
                || pa_mainloop_dispatch(loop) < 0)
                break;
        }
        return done;
    }
};

} // namespace

LinuxPermissionProbe::LinuxPermissionProbe(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

bool LinuxPermissionProbe::xDisplayReachable()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

bool LinuxPermissionProbe::atspiBusEnabled() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kA11yService, kA11yPath,
                                                       "org.freedesktop.DBus.Properties", "Get");
    call << QString::fromLatin1(kA11yStatus) << QStringLiteral("IsEnabled");
    QDBusMessage reply = bus.call(call, QDBus::Block, int(m_timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool LinuxPermissionProbe::enableAccessibility()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kA11yService, kA11yPath,
                                                       "org.freedesktop.DBus.Properties", "Set");
    call << QString::fromLatin1(kA11yStatus) << QStringLiteral("IsEnabled")
         << QVariant::fromValue(QDBusVariant(true));
    bus.call(call, QDBus::Block, int(m_timeout.count()));
    return atspiBusEnabled();
}

bool LinuxPermissionProbe::hotkeyGrabPossible(std::string *why, bool *heldElsewhere)
{
    return KeyboardEventTap::canCreate(why, nullptr, heldElsewhere);
}

bool LinuxPermissionProbe::audioServerReachable() const
{
    PulseQuery query;
    return query.run(m_timeout) && query.answered;
}

bool LinuxPermissionProbe::isAccessibilityTrusted()
{
    // Trusted means the hotkey can work: with the key held elsewhere the
    // hotkey service would fail at once and report the permission lost again.
    return atspiBusEnabled() && xDisplayReachable() && hotkeyGrabPossible();
}

AccessibilityAnswer LinuxPermissionProbe::accessibility()
{
    // The trial grab is made even while the bus is off: a key held by another
    // program is worth naming before the user turns the bus on in vain.
    if (!xDisplayReachable())
        return {};
    AccessibilityAnswer answer;
    const bool grab = hotkeyGrabPossible(nullptr, &answer.hotkeyHeldElsewhere);
    answer.trusted = grab && atspiBusEnabled();
    return answer;
}

int LinuxPermissionProbe::microphoneAuthorizationStatus()
{
    return int(audioServerReachable() ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied);
}

PermissionReport LinuxPermissionProbe::report()
{
    PermissionReport r;
    const bool display = xDisplayReachable();
    const bool atspi = atspiBusEnabled();
    std::string why;
    const bool grab = display && hotkeyGrabPossible(&why);
    r.accessibilityTrusted = display && atspi && grab;
    r.microphoneStatus = microphoneAuthorizationStatus();
    if (!display)
        r.missing.push_back("no X display can be opened");
    if (!atspi)
        r.missing.push_back("the accessibility bus (AT-SPI) is not enabled");
    if (display && !grab)
        r.missing.push_back("the hotkey is not available (" + why + ")");
    if (r.microphoneStatus != int(MicrophoneAuthorization::authorized))
        r.missing.push_back("the audio server cannot be reached");
    return r;
}

} // namespace platform
