#include "XConnection.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace platform::x11 {

namespace {

struct TrapTable {
    std::mutex mutex;
    std::unordered_map<Display *, int> firstError; // present while a trap is active
};

TrapTable &traps()
{
    static TrapTable table;
    return table;
}

int onXError(Display *display, XErrorEvent *event)
{
    auto &t = traps();
    std::lock_guard lock(t.mutex);
    auto it = t.firstError.find(display);
    if (it != t.firstError.end() && it->second == Success)
        it->second = event->error_code;
    // Untrapped errors are dropped: a late error about a window that has gone
    // away must not take the application down.
    return 0;
}

void installHandlerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(onXError); });
}

} // namespace

Connection::Connection(const char *displayName)
{
    installHandlerOnce();
    m_display = XOpenDisplay(displayName);
    if (!m_display)
        m_error = "cannot open X display " + displayLabel(displayName);
}

Connection::~Connection()
{
    if (m_display)
        XCloseDisplay(m_display);
}

Connection::Connection(Connection &&other) noexcept
    : m_display(other.m_display), m_error(std::move(other.m_error))
{
    other.m_display = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this != &other) {
        if (m_display)
            XCloseDisplay(m_display);
        m_display = other.m_display;
        m_error = std::move(other.m_error);
        other.m_display = nullptr;
    }
    return *this;
}

ErrorTrap::ErrorTrap(Display *display)
    : m_display(display)
{
    installHandlerOnce();
    XSync(m_display, False); // errors of earlier requests are not ours
    auto &t = traps();
    std::lock_guard lock(t.mutex);
    t.firstError[m_display] = Success;
}

ErrorTrap::~ErrorTrap()
{
    XSync(m_display, False);
    auto &t = traps();
    std::lock_guard lock(t.mutex);
    t.firstError.erase(m_display);
}

int ErrorTrap::sync()
{
    XSync(m_display, False);
    auto &t = traps();
    std::lock_guard lock(t.mutex);
    return t.firstError[m_display];
}

std::string ErrorTrap::describe(int code) const
{
    char text[256] = {};
    XGetErrorText(m_display, code, text, sizeof text - 1);
    return text;
}

std::string displayLabel(const char *displayName)
{
    if (displayName && *displayName)
        return std::string("'") + displayName + "'";
    const char *env = std::getenv("DISPLAY");
    if (env && *env)
        return std::string("'") + env + "'";
    return "(DISPLAY unset)";
}

} // namespace platform::x11
