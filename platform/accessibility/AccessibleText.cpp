#include "AccessibleText.h"

#include <atspi/atspi.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::accessibility {

namespace {

// libatspi keeps global state (one bus connection, caches): one caller at a time.
std::mutex &atspiMutex()
{
    static std::mutex m;
    return m;
}

// The GLib main context that every libatspi connection is attached to. No
// thread iterates it: libatspi reads its connections itself while it waits
// for an answer, and only ever on the thread that holds atspiMutex().
GMainContext *ownContext()
{
    static GMainContext *context = g_main_context_new();
    return context;
}

// Brings AT-SPI up once, on our own main context.
bool ensureInitialised()
{
    static bool ok = [] {
        // Without a bus libatspi would hand a null connection to libdbus,
        // which aborts the process: check that there is one first.
        if (atspi_init() < 0 && !atspi_is_initialized())
            return false;
        if (!atspi_get_a11y_bus())
            return false;
        atspi_set_main_context(ownContext());
        atspi_set_timeout(kMethodTimeoutMs, -1);
        return true;
    }();
    return ok;
}

using Clock = std::chrono::steady_clock;

// An application may answer an edit before its text reflects it (one that
// hands the edit on to another process, say): the count is read again for
// this long before the edit counts as not taken.
constexpr std::chrono::milliseconds kCountSettleTime{200};
constexpr std::chrono::milliseconds kCountRereadEvery{25};

// Milliseconds left until `deadline`, at most kMethodTimeoutMs (negative when
// it has passed).
int millisecondsLeft(Deadline deadline)
{
    if (deadline == kNoDeadline)
        return kMethodTimeoutMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::min<long long>(left, kMethodTimeoutMs));
}

// Bounds the next AT-SPI call by kMethodTimeoutMs and by `deadline`. False
// (and nothing set) when the deadline has passed.
bool boundNextCall(Deadline deadline)
{
    const int ms = millisecondsLeft(deadline);
    if (ms <= 0)
        return false;
    // -1: also bound the calls to applications that have only just started.
    atspi_set_timeout(ms, -1);
    return true;
}

struct GErrorHolder {
    GError *error = nullptr;
    ~GErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    GError **out() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

// One AT-SPI call to another application (`call` gets the GError
// out-parameter) with `limitMs` as its time limit. `failed`: it set an error;
// `timedOut`: it lasted its whole limit. libatspi reports a method call that
// gets no answer in time with an error, but a property read with no error and
// a value of 0, which only the time it took tells from an answer.
struct TimedCall {
    bool failed;
    bool timedOut;
};
template<typename Call>
TimedCall timedCall(int limitMs, Call &&call)
{
    atspi_set_timeout(limitMs, -1);
    const auto sent = Clock::now();
    GErrorHolder err;
    call(err.out());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    return {bool(err), waited + 1 >= limitMs};
}

// Reads one property, bounded as boundNextCall() bounds a call. False when no
// time was left or no answer came.
template<typename Read>
bool readProperty(Deadline deadline, Read &&read)
{
    const int limit = millisecondsLeft(deadline);
    if (limit <= 0)
        return false;
    const TimedCall outcome = timedCall(limit, read);
    return !outcome.failed && !outcome.timedOut;
}

// An owned GObject reference.
template<typename T>
struct Ref {
    T *p = nullptr;
    Ref() = default;
    explicit Ref(T *ptr) : p(ptr) {}
    Ref(Ref &&o) noexcept : p(o.p) { o.p = nullptr; }
    Ref &operator=(Ref &&o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref()
    {
        if (p)
            g_object_unref(p);
    }
    T *release()
    {
        T *r = p;
        p = nullptr;
        return r;
    }
    explicit operator bool() const { return p != nullptr; }
};

struct States {
    bool ok = false;
    bool focused = false;
    bool active = false;
    bool showing = false;
    bool managesDescendants = false;
};

States statesOf(AtspiAccessible *a, Deadline deadline)
{
    States s;
    if (!boundNextCall(deadline))
        return s;
    Ref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    if (!set)
        return s;
    s.ok = true;
    s.focused = atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED);
    s.active = atspi_state_set_contains(set.p, ATSPI_STATE_ACTIVE);
    s.showing = atspi_state_set_contains(set.p, ATSPI_STATE_SHOWING);
    s.managesDescendants = atspi_state_set_contains(set.p, ATSPI_STATE_MANAGES_DESCENDANTS);
    return s;
}

// The registered application with process id `pid`, or the error code.
int findApplication(int64_t pid, Ref<AtspiAccessible> &app, Deadline deadline)
{
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return kBusUnavailable;
    int n = -1;
    if (!readProperty(deadline, [&](GError **e) { n = atspi_accessible_get_child_count(desktop.p, e); }))
        return millisecondsLeft(deadline) <= 0 ? kNoAnswer : kBusUnavailable;
    if (n < 0)
        return kBusUnavailable;
    for (int i = 0; i < n; ++i) {
        if (!boundNextCall(deadline))
            return kNoAnswer;
        GErrorHolder childErr;
        Ref<AtspiAccessible> candidate(atspi_accessible_get_child_at_index(desktop.p, i, childErr.out()));
        if (!candidate || childErr)
            continue;
        if (!boundNextCall(deadline))
            return kNoAnswer;
        GErrorHolder pidErr;
        const guint candidatePid = atspi_accessible_get_process_id(candidate.p, pidErr.out());
        if (!pidErr && int64_t(candidatePid) == pid) {
            app = std::move(candidate);
            return kOk;
        }
    }
    return kNoSuchApplication;
}

// Depth-first search for the focused descendant of `root`. At each level the
// active or focused children are searched before the others, so the path to
// the focus is normally the first one taken; hidden subtrees and containers
// that manage their descendants (tables, long lists) are not entered.
int findFocused(AtspiAccessible *root, Ref<AtspiAccessible> &found, Deadline callerDeadline)
{
    struct Pending {
        Ref<AtspiAccessible> node;
        int depth;
    };
    std::vector<Pending> stack;
    stack.push_back({Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(root))), 0});
    int visited = 0;
    bool truncated = false;
    bool answered = false;
    // An application that stops answering half-way would otherwise cost one
    // call time-out per pending node.
    const Deadline deadline =
        std::min(callerDeadline, Clock::now() + std::chrono::milliseconds(kSearchTimeLimitMs));

    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        if (++visited > kMaxSearchNodes)
            return kSearchLimit;
        if (Clock::now() > deadline)
            return kNoAnswer;

        const States st = statesOf(cur.node.p, deadline);
        if (!st.ok)
            continue;
        answered = true;
        if (st.focused) {
            found = std::move(cur.node);
            return kOk;
        }
        // The application object itself reports no "showing" state.
        if (cur.depth > 0 && (!st.showing || st.managesDescendants))
            continue;
        if (cur.depth >= kMaxSearchDepth) {
            truncated = true;
            continue;
        }

        if (millisecondsLeft(deadline) <= 0)
            return kNoAnswer;
        int n = 0;
        if (!readProperty(deadline, [&](GError **e) { n = atspi_accessible_get_child_count(cur.node.p, e); }) || n <= 0)
            continue;
        if (n > kMaxSearchNodes) {
            truncated = true;
            continue;
        }
        std::vector<Pending> preferred, others;
        for (int i = 0; i < n; ++i) {
            if (!boundNextCall(deadline))
                return kNoAnswer;
            GErrorHolder childErr;
            Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(cur.node.p, i, childErr.out()));
            if (!child || childErr)
                continue;
            const States cs = statesOf(child.p, deadline);
            if (cs.focused) {
                found = std::move(child);
                return kOk;
            }
            (cs.active ? preferred : others).push_back({std::move(child), cur.depth + 1});
        }
        // Pushed in reverse so that the stack pops them in order, preferred first.
        for (auto it = others.rbegin(); it != others.rend(); ++it)
            stack.push_back(std::move(*it));
        for (auto it = preferred.rbegin(); it != preferred.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    if (!answered)
        return kNoAnswer;
    return truncated ? kSearchLimit : kOk;
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// The length argument of InsertText. AT-SPI defines it in bytes of UTF-8,
// and GTK reads it so; Qt's bridge instead cuts (or pads) the string to that
// many UTF-16 units, which would add junk after any non-ASCII text.
int insertLength(bool qtApplication, const QString &text, const QByteArray &bytes)
{
    return int(qtApplication ? text.size() : bytes.size());
}

bool isQtApplication(AtspiAccessible *app, Deadline deadline)
{
    gchar *name = nullptr;
    const bool answered = readProperty(deadline, [&](GError **e) { name = atspi_accessible_get_toolkit_name(app, e); });
    const bool qt = answered && name && g_ascii_strcasecmp(name, "Qt") == 0;
    g_free(name);
    return qt;
}

} // namespace

FocusQuery FocusQuery::found(void *accessible, bool qtApplication)
{
    FocusQuery q;
    q.element.reset(new Element(accessible, qtApplication));
    return q;
}

FocusQuery focusedElement(int64_t pid, Deadline deadline)
{
    std::lock_guard lock(atspiMutex());
    if (!ensureInitialised())
        return {kBusUnavailable, nullptr};
    Ref<AtspiAccessible> app;
    if (int e = findApplication(pid, app, deadline); e != kOk)
        return {e, nullptr};
    // Drop what an earlier search cached about this application: states
    // change between dictations.
    atspi_accessible_clear_cache(app.p);
    Ref<AtspiAccessible> focus;
    if (int e = findFocused(app.p, focus, deadline); e != kOk)
        return {e, nullptr};
    if (!focus)
        return {kOk, nullptr};
    return FocusQuery::found(focus.release(), isQtApplication(app.p, deadline));
}

Element::Element(void *accessible, bool qtApplication) : m_accessible(accessible), m_qtApplication(qtApplication) {}

Element::Element(Element &&other) noexcept : m_accessible(other.m_accessible), m_qtApplication(other.m_qtApplication)
{
    other.m_accessible = nullptr;
}

Element &Element::operator=(Element &&other) noexcept
{
    std::swap(m_accessible, other.m_accessible);
    std::swap(m_qtApplication, other.m_qtApplication);
    return *this;
}

Element::~Element()
{
    if (m_accessible) {
        std::lock_guard lock(atspiMutex());
        g_object_unref(m_accessible);
    }
}

QString Element::roleName(Deadline deadline) const
{
    std::lock_guard lock(atspiMutex());
    if (!boundNextCall(deadline))
        return {};
    GErrorHolder err;
    gchar *name = atspi_accessible_get_role_name(ATSPI_ACCESSIBLE(m_accessible), err.out());
    QString result = (!err && name) ? QString::fromUtf8(name) : QString();
    g_free(name);
    return result;
}

int Element::replaceSelection(const QString &text, const std::function<bool()> &mayWrite, Deadline deadline)
{
    std::lock_guard lock(atspiMutex());
    auto *a = ATSPI_ACCESSIBLE(m_accessible);
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    Ref<AtspiText> textIface(atspi_accessible_get_text_iface(a));
    if (!editable || !textIface)
        return kNotEditable;

    // Where the text goes: over the first selection, else at the caret.
    int start = -1, end = -1;
    {
        if (!boundNextCall(deadline))
            return kNoAnswer;
        GErrorHolder err;
        const int selections = atspi_text_get_n_selections(textIface.p, err.out());
        if (err)
            return kNoAnswer;
        if (selections > 0) {
            if (!boundNextCall(deadline))
                return kNoAnswer;
            GErrorHolder selErr;
            AtspiRange *range = atspi_text_get_selection(textIface.p, 0, selErr.out());
            if (selErr || !range) {
                g_free(range);
                return kNoAnswer;
            }
            start = std::min(range->start_offset, range->end_offset);
            end = std::max(range->start_offset, range->end_offset);
            g_free(range);
        }
    }
    if (start < 0 || start == end) {
        int caret = -1;
        if (!readProperty(deadline, [&](GError **e) { caret = atspi_text_get_caret_offset(textIface.p, e); })
            || caret < 0)
            return kNoAnswer;
        start = end = caret;
    }
    // The count the text holds now; -1 when it cannot be told.
    auto characterCount = [&]() -> int {
        int count = -1;
        if (!readProperty(deadline, [&](GError **e) { count = atspi_text_get_character_count(textIface.p, e); }))
            return -1;
        return count;
    };
    const int countBefore = text.isEmpty() ? -1 : characterCount();

    if (mayWrite && !mayWrite())
        return kAbandoned;

    // From here the edit goes out whole: an application that is slow to
    // answer the deletion still receives the insertion after it, in order,
    // rather than being left with the selection deleted and no text. Only the
    // waiting for answers is bounded by the deadline; an answer that does not
    // come in time leaves the outcome to the application (kUnanswered).
    bool unanswered = false;
    // Sets the time limit of the next edit call; true when its error means
    // that no answer came within it.
    auto editCall = [&](auto &&call) -> std::pair<gboolean, int> {
        gboolean ok = FALSE;
        const TimedCall outcome =
            timedCall(std::max(1, millisecondsLeft(deadline)), [&](GError **e) { ok = call(e); });
        if (!outcome.failed)
            return {ok, kOk};
        return {FALSE, outcome.timedOut ? kUnanswered : kNoAnswer};
    };
    if (end > start) {
        const auto [ok, error] = editCall([&](GError **e) {
            return atspi_editable_text_delete_text(editable.p, start, end, e);
        });
        if (error == kUnanswered)
            unanswered = true;
        else if (error != kOk)
            return error;
        else if (!ok)
            return kEditRejected;
    }
    if (text.isEmpty())
        return unanswered ? kUnanswered : kOk;
    const QByteArray bytes = utf8(text);
    const auto [ok, error] = editCall([&](GError **e) {
        return atspi_editable_text_insert_text(editable.p, start, bytes.constData(),
                                               insertLength(m_qtApplication, text, bytes), e);
    });
    if (error != kOk)
        return unanswered ? kUnanswered : error;
    if (unanswered)
        return kUnanswered;
    if (!ok)
        return kEditRejected;
    // "Done" from an application whose field took nothing of the text (full,
    // or filtering what it is given) must not pass for an insertion.
    if (countBefore < 0)
        return kOk;
    const int unchanged = countBefore - (end - start);
    const Deadline settled = std::min(deadline, Deadline(Clock::now() + kCountSettleTime));
    for (;;) {
        const int countAfter = characterCount();
        if (countAfter < 0 || countAfter > unchanged)
            return kOk; // took text, or cannot be told: the answer stands
        if (Clock::now() + kCountRereadEvery >= settled)
            return kUnchanged;
        std::this_thread::sleep_for(kCountRereadEvery);
    }
}

} // namespace platform::accessibility

// libatspi attaches its bus connection (in atspi_init) and each connection it
// opens straight to an application (an application's reply to
// GetApplicationBusAddress, as GTK's bridge gives) to GLib's default main
// context, which the Qt main thread runs. The main thread would then read
// those connections while the insertion thread uses them, and libdbus aborts
// the process when a watch goes away under the main thread's dispatch. This
// definition takes the place of libatspi's own (the executables export it,
// see CMakeLists.txt) and attaches them to our own context instead.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection *connection, GMainContext *context)
{
    using Setup = void (*)(DBusConnection *, GMainContext *);
    static const auto libatspiSetup =
        reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    if (!libatspiSetup)
        return;
    if (!context || context == g_main_context_default())
        context = platform::accessibility::ownContext();
    libatspiSetup(connection, context);
}
