// atspi_tree PID: prints the accessibility tree of the application with
// process id PID as assistive technology sees it over AT-SPI, one accessible
// per line: depth, role name and name, separated by tabs. Waits up to 10 s for
// the application and for a tree that holds MIN_LINES lines (second argument,
// default 1).
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

AtspiAccessible *findApp(int pid)
{
    AtspiAccessible *desktop = atspi_get_desktop(0);
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    AtspiAccessible *found = nullptr;
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        GError *error = nullptr;
        const guint p = atspi_accessible_get_process_id(app, &error);
        if (!error && int(p) == pid)
            found = app;
        else
            g_object_unref(app);
        if (error)
            g_error_free(error);
    }
    g_object_unref(desktop);
    return found;
}

void walk(AtspiAccessible *node, int depth, std::vector<std::string> &lines)
{
    if (!node || depth > 60)
        return;
    gchar *role = atspi_accessible_get_role_name(node, nullptr);
    gchar *name = atspi_accessible_get_name(node, nullptr);
    lines.push_back(std::to_string(depth) + "\t" + (role ? role : "") + "\t" + (name ? name : ""));
    g_free(role);
    g_free(name);
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, nullptr);
        walk(child, depth + 1, lines);
        if (child)
            g_object_unref(child);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const int pid = std::atoi(argv[1]);
    const size_t minLines = argc > 2 ? size_t(std::atoi(argv[2])) : 1;
    if (atspi_init() < 0) {
        std::fprintf(stderr, "atspi_init failed\n");
        return 1;
    }
    std::vector<std::string> lines;
    for (int tries = 0; tries < 100; ++tries) {
        lines.clear();
        if (AtspiAccessible *app = findApp(pid)) {
            walk(app, 0, lines);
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
