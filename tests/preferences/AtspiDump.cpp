// Reads one application through AT-SPI, as a screen reader would, from a
// process of its own (the application answers on its main thread, which the
// test keeps running meanwhile).
//
//   atspi_dump tree PID        one line per accessible, depth first:
//                              depth TAB role TAB name TAB description TAB text
//   atspi_dump events PID MS   "READY", then one line per text notification
//                              of the application for MS milliseconds:
//                              EVENT TAB type TAB text
// Tabs and line breaks inside fields are written as \t and \n.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A null text is written as an empty field. Tabs and line breaks become \t and \n, so each record
// stays on one line with a fixed number of fields.
std::string escaped(const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '\t')
            out += "\\t";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

// Copies a string returned by libatspi, frees it with g_free and escapes it. A null string gives
// an empty field, since escaped handles null and g_free ignores it.
std::string take(gchar *text)
{
    std::string out = escaped(text);
    g_free(text);
    return out;
}

// Prints one node and then its children depth first. The depth limit of 40 and the 500-child limit
// bound the output for very deep or wide trees.
void dump(AtspiAccessible *node, int depth)
{
    if (depth > 40)
        return;
    GError *error = nullptr;
    const std::string role = take(atspi_accessible_get_role_name(node, &error));
    // Each call takes a GError that must be null, so the error is cleared after every call. A
    // failed call just leaves an empty field.
    g_clear_error(&error);
    const std::string name = take(atspi_accessible_get_name(node, &error));
    g_clear_error(&error);
    const std::string description = take(atspi_accessible_get_description(node, &error));
    g_clear_error(&error);
    std::string text;
    // Only nodes with a text interface get a text field. Offsets 0 and -1 ask for the whole text,
    // and the interface reference is released after use.
    if (AtspiText *iface = atspi_accessible_get_text_iface(node)) {
        text = take(atspi_text_get_text(iface, 0, -1, &error));
        g_clear_error(&error);
        g_object_unref(iface);
    }
    std::printf("%d\t%s\t%s\t%s\t%s\n", depth, role.c_str(), name.c_str(), description.c_str(), text.c_str());
    const int count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (int i = 0; i < count && i < 500; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (child) {
            dump(child, depth + 1);
            g_object_unref(child);
        }
    }
}

// Scans the desktop's children for the one whose process id matches pid. The match keeps its
// reference, which the caller must release, while every other child is released at once. Returns
// null when none matches.
AtspiAccessible *application(guint pid)
{
    AtspiAccessible *desktop = atspi_get_desktop(0);
    GError *error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    AtspiAccessible *found = nullptr;
    for (int i = 0; i < count && !found; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app)
            continue;
        if (atspi_accessible_get_process_id(app, &error) == pid)
            found = app;
        else
            g_object_unref(app);
        g_clear_error(&error);
    }
    g_object_unref(desktop);
    return found;
}

// Kept in a global because the listener is created with atspi_event_listener_new_simple, whose
// callback gets no user data.
guint g_pid = 0;

void onEvent(const AtspiEvent *event)
{
    GError *error = nullptr;
    // Events from other processes, or without a source, are dropped.
    if (!event->source || atspi_accessible_get_process_id(event->source, &error) != g_pid) {
        g_clear_error(&error);
        return;
    }
    // The event's text is taken from any_data only when it holds a string, otherwise an empty
    // field is written.
    const char *text = G_VALUE_HOLDS_STRING(&event->any_data) ? g_value_get_string(&event->any_data) : "";
    std::printf("EVENT\t%s\t%s\n", event->type, escaped(text).c_str());
    // Flushed at once so the reading process sees each event line as soon as it happens.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Bad usage exits with 2, while runtime failures exit with 1.
    if (argc < 3 || (std::strcmp(argv[1], "tree") != 0 && std::strcmp(argv[1], "events") != 0)) {
        std::fprintf(stderr, "usage: atspi_dump tree PID | events PID MS\n");
        return 2;
    }
    // atspi_init returning 0 or 1 is accepted, and a larger value is treated as no accessibility
    // bus.
    if (atspi_init() > 1) {
        std::fprintf(stderr, "atspi_dump: no accessibility bus\n");
        return 1;
    }
    g_pid = guint(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "tree") == 0) {
        AtspiAccessible *app = application(g_pid);
        if (!app) {
            std::fprintf(stderr, "atspi_dump: no application with pid %u\n", g_pid);
            return 1;
        }
        dump(app, 0);
        g_object_unref(app);
        return 0;
    }
    // Without a third argument, events are collected for 2000 ms.
    const guint milliseconds = argc > 3 ? guint(std::strtoul(argv[3], nullptr, 10)) : 2000;
    AtspiEventListener *listener = atspi_event_listener_new_simple(&onEvent, nullptr);
    GError *error = nullptr;
    for (const char *type : {"object:text-changed", "object:property-change:accessible-name",
                             "object:property-change:accessible-value", "object:text-selection-changed"}) {
        if (!atspi_event_listener_register(listener, type, &error)) {
            std::fprintf(stderr, "atspi_dump: cannot listen to %s\n", type);
            return 1;
        }
    }
    // READY is printed only after every listener is registered, so the reader can start causing
    // events knowing none will be missed.
    std::printf("READY\n");
    std::fflush(stdout);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // A one-shot timer quits the loop after the given time. Returning G_SOURCE_REMOVE keeps it
    // from firing again.
    g_timeout_add(milliseconds, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(listener);
    return 0;
}
