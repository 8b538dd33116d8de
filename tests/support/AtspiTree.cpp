// atspi_tree: reads and drives another application over AT-SPI, as assistive
// technology does. The application is named by its process id.
//
//   atspi_tree PID [MIN_LINES]
//       Prints the application's accessibility tree, one accessible per line:
//       depth, role name and name, separated by tabs. Waits up to 10 s for the
//       application and for a tree that holds MIN_LINES lines (default 1).
//   atspi_tree detail PID [MIN_LINES]
//       As above, with each accessible's states, actions and description
//       before its name: depth, role, states, actions, description, name; the
//       states (their AT-SPI nicks, "enabled", "focused", "modal"...) and the
//       action names separated by commas.
//   atspi_tree press PID WINDOW ROLE NAME
//       Waits up to 30 s for a visible accessible with that role and name in the
//       application's window titled WINDOW, then runs its press action (the
//       action named "Press", else its first) and prints "pressed".
//   atspi_tree menu PID [ITEM]
//       Listens for the application's popup menus and prints "listening" once
//       the listener is registered. When a menu of the application shows
//       (within 30 s) prints its visible items (role and name, tab-separated)
//       and "end"; with ITEM, then presses that item, prints "pressed", and
//       "closed" once the menu has gone (or "still open" after 5 s).
//
// Exit status: 0 on success, 1 when the application, the accessible or the
// menu was not found in time, 2 on wrong arguments.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string text(gchar *owned)
{
    std::string s = owned ? owned : "";
    g_free(owned);
    return s;
}

std::string roleOf(AtspiAccessible *node)
{
    return text(atspi_accessible_get_role_name(node, nullptr));
}

std::string nameOf(AtspiAccessible *node)
{
    return text(atspi_accessible_get_name(node, nullptr));
}

int processOf(AtspiAccessible *node)
{
    GError *error = nullptr;
    const guint pid = atspi_accessible_get_process_id(node, &error);
    if (error) {
        g_error_free(error);
        return -1;
    }
    return int(pid);
}

// Shown to the user: hidden items (a menu's hidden actions) are left out.
bool visible(AtspiAccessible *node)
{
    AtspiStateSet *states = atspi_accessible_get_state_set(node);
    const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
    if (states)
        g_object_unref(states);
    return shown;
}

AtspiAccessible *findApp(int pid)
{
    AtspiAccessible *desktop = atspi_get_desktop(0);
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    AtspiAccessible *found = nullptr;
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        if (processOf(app) == pid)
            found = app;
        else
            g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// Calls `visit` for `node` and its descendants, depth first, until it returns
// true; returns the accessible it stopped at (a new reference) or null.
AtspiAccessible *walk(AtspiAccessible *node, int depth, const std::function<bool(AtspiAccessible *, int)> &visit)
{
    if (!node || depth > 60)
        return nullptr;
    if (visit(node, depth))
        return static_cast<AtspiAccessible *>(g_object_ref(node));
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible *found = walk(child, depth + 1, visit);
        if (child)
            g_object_unref(child);
        if (found)
            return found;
    }
    return nullptr;
}

bool press(AtspiAccessible *node)
{
    AtspiAction *action = atspi_accessible_get_action_iface(node);
    if (!action)
        return false;
    const int n = atspi_action_get_n_actions(action, nullptr);
    int chosen = n > 0 ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        if (g_ascii_strcasecmp(text(atspi_action_get_action_name(action, i, nullptr)).c_str(), "press") == 0) {
            chosen = i;
            break;
        }
    }
    GError *error = nullptr;
    const bool done = chosen >= 0 && atspi_action_do_action(action, chosen, &error);
    if (error) {
        std::fprintf(stderr, "do_action failed: %s\n", error->message);
        g_error_free(error);
    }
    g_object_unref(action);
    return done;
}

// The state nicks of `node`, comma-separated ("enabled,focusable,...").
std::string statesOf(AtspiAccessible *node)
{
    std::string out;
    AtspiStateSet *set = atspi_accessible_get_state_set(node);
    if (!set)
        return out;
    GArray *states = atspi_state_set_get_states(set);
    auto *type = static_cast<GEnumClass *>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
    for (guint i = 0; states && i < states->len; ++i) {
        const GEnumValue *value = g_enum_get_value(type, g_array_index(states, AtspiStateType, i));
        if (!value)
            continue;
        if (!out.empty())
            out += ',';
        out += value->value_nick;
    }
    g_type_class_unref(type);
    if (states)
        g_array_free(states, TRUE);
    g_object_unref(set);
    return out;
}

// The names of the actions `node` offers, comma-separated, in their order.
std::string actionsOf(AtspiAccessible *node)
{
    std::string out;
    AtspiAction *action = atspi_accessible_get_action_iface(node);
    if (!action)
        return out;
    const int n = atspi_action_get_n_actions(action, nullptr);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out += ',';
        out += text(atspi_action_get_action_name(action, i, nullptr));
    }
    g_object_unref(action);
    return out;
}

int printTree(int pid, size_t minLines, bool detail)
{
    std::vector<std::string> lines;
    for (int tries = 0; tries < 100; ++tries) {
        lines.clear();
        if (AtspiAccessible *app = findApp(pid)) {
            walk(app, 0, [&](AtspiAccessible *node, int depth) {
                std::string line = std::to_string(depth) + "\t" + roleOf(node) + "\t";
                if (detail)
                    line += statesOf(node) + "\t" + actionsOf(node) + "\t"
                        + text(atspi_accessible_get_description(node, nullptr)) + "\t";
                lines.push_back(line + nameOf(node));
                return false;
            });
            g_object_unref(app);
        }
        if (lines.size() >= minLines)
            break;
        usleep(100000);
    }
    if (lines.empty()) {
        std::fprintf(stderr, "no accessible application with pid %d\n", pid);
        return 1;
    }
    for (const std::string &line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

int pressInWindow(int pid, const std::string &window, const std::string &role, const std::string &name)
{
    for (int tries = 0; tries < 300; ++tries) {
        if (AtspiAccessible *app = findApp(pid)) {
            AtspiAccessible *target = nullptr;
            const int n = atspi_accessible_get_child_count(app, nullptr);
            for (int i = 0; i < n && !target; ++i) {
                AtspiAccessible *top = atspi_accessible_get_child_at_index(app, i, nullptr);
                if (top && nameOf(top) == window)
                    target = walk(top, 0, [&](AtspiAccessible *node, int) {
                        return roleOf(node) == role && nameOf(node) == name && visible(node);
                    });
                if (top)
                    g_object_unref(top);
            }
            g_object_unref(app);
            if (target) {
                const bool done = press(target);
                g_object_unref(target);
                if (done) {
                    std::printf("pressed\n");
                    return 0;
                }
            }
        }
        usleep(100000);
    }
    std::fprintf(stderr, "no %s \"%s\" in the window \"%s\" of pid %d\n", role.c_str(), name.c_str(), window.c_str(),
                 pid);
    return 1;
}

// The popup menu being waited for: the first menu of the application that
// reports itself shown.
struct MenuWatch {
    int pid = 0;
    AtspiAccessible *menu = nullptr;
    GMainLoop *loop = nullptr;
};

void onEvent(AtspiEvent *event, void *data)
{
    auto *watch = static_cast<MenuWatch *>(data);
    if (watch->menu || !event->source || !event->detail1)
        return;
    const std::string role = roleOf(event->source);
    if ((role != "popup menu" && role != "menu") || processOf(event->source) != watch->pid)
        return;
    watch->menu = static_cast<AtspiAccessible *>(g_object_ref(event->source));
    g_main_loop_quit(watch->loop);
}

int readMenu(int pid, const char *item)
{
    MenuWatch watch;
    watch.pid = pid;
    watch.loop = g_main_loop_new(nullptr, FALSE);
    AtspiEventListener *listener = atspi_event_listener_new(onEvent, &watch, nullptr);
    if (!atspi_event_listener_register(listener, "object:state-changed:showing", nullptr)) {
        std::fprintf(stderr, "cannot listen for menus\n");
        return 1;
    }
    // A call answered by the application after the listener is known: the
    // application has had the registry's notice of it by then, and sends the
    // events from now on.
    for (int tries = 0; tries < 100; ++tries) {
        if (AtspiAccessible *app = findApp(pid)) {
            text(atspi_accessible_get_toolkit_name(app, nullptr));
            g_object_unref(app);
            break;
        }
        usleep(100000);
    }
    std::printf("listening\n");
    std::fflush(stdout);
    g_timeout_add_seconds(
        30, [](void *loop) { g_main_loop_quit(static_cast<GMainLoop *>(loop)); return gboolean(FALSE); }, watch.loop);
    g_main_loop_run(watch.loop);
    atspi_event_listener_deregister(listener, "object:state-changed:showing", nullptr);
    if (!watch.menu) {
        std::fprintf(stderr, "no menu of pid %d showed\n", pid);
        return 1;
    }
    AtspiAccessible *chosen = nullptr;
    const int n = atspi_accessible_get_child_count(watch.menu, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(watch.menu, i, nullptr);
        if (!child)
            continue;
        if (!visible(child)) {
            g_object_unref(child);
            continue;
        }
        const std::string name = nameOf(child);
        std::printf("%s\t%s\n", roleOf(child).c_str(), name.c_str());
        if (item && !chosen && name == item)
            chosen = static_cast<AtspiAccessible *>(g_object_ref(child));
        g_object_unref(child);
    }
    std::printf("end\n");
    std::fflush(stdout);
    if (!item) {
        g_object_unref(watch.menu);
        return 0;
    }
    const bool done = chosen && press(chosen);
    if (chosen)
        g_object_unref(chosen);
    if (!done) {
        std::fprintf(stderr, "cannot press the menu item \"%s\"\n", item);
        g_object_unref(watch.menu);
        return 1;
    }
    std::printf("pressed\n");
    // A menu closes once an item is chosen: wait up to 5 s for it to go.
    bool closed = false;
    for (int tries = 0; tries < 50 && !closed; ++tries) {
        atspi_accessible_clear_cache(watch.menu);
        AtspiStateSet *states = atspi_accessible_get_state_set(watch.menu);
        closed = !states || !atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states)
            g_object_unref(states);
        if (!closed)
            usleep(100000);
    }
    std::printf(closed ? "closed\n" : "still open\n");
    g_object_unref(watch.menu);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (atspi_init() < 0) {
        std::fprintf(stderr, "atspi_init failed\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "press")
        return argc == 6 ? pressInWindow(std::atoi(argv[2]), argv[3], argv[4], argv[5]) : 2;
    if (command == "menu")
        return argc == 3 || argc == 4 ? readMenu(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr) : 2;
    if (command == "detail")
        return argc == 3 || argc == 4 ? printTree(std::atoi(argv[2]), argc == 4 ? size_t(std::atoi(argv[3])) : 1, true)
                                      : 2;
    return printTree(std::atoi(argv[1]), argc > 2 ? size_t(std::atoi(argv[2])) : 1, false);
}
