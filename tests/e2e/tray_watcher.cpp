// A minimal StatusNotifierWatcher for the tray tests, the part of a desktop panel a tray item
// talks to. It takes the watcher's bus name, then starts the program under test and ends with
// its exit status. It prints, each on one line:
//   "WATCHER registered {bus name} {object path}" when an item registers;
//   "WATCHER menu {label}|{label}|…" with the item's menu (com.canonical.dbusmenu GetLayout);
//   "WATCHER clicked {label}" once it has sent the "clicked" event to the item labelled
//   {label} (with --click {label}; with --click-when PATH as well, only once the file PATH
//   exists, so that a test clicks when the program is ready for it).
// Usage: tray_watcher [--click LABEL [--click-when PATH]] -- PROGRAM ARGS...
#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the panel's side of the tray protocol on the session bus, driven by callbacks on one GLib
// main loop. main exports the interface described in this XML and asks for the bus name;
// on_name_acquired then starts the program, whose registration goes through on_method to
// inspect_item, which finds the menu and has it read. The same read runs again on layout changes
// and from the --click-when timer until a click succeeds. These callbacks share main's single
// Watcher without a lock, as they run on one thread; on_child_exit ends the loop.
constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Passed by pointer to each callback as user data. It lives in main's frame, which outlasts the
// loop, so the pointers stay valid while callbacks can run.
struct Watcher {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::string click_label;
    std::string click_when;
    std::vector<std::string> command;
    // Bus name and object path joined without a separator, such as ":1.42/StatusNotifierItem".
    std::vector<std::string> items;
    // With menu_path, names the item inspected last; a later registration replaces both. An empty
    // menu_path tells the timer that there is no menu to read yet.
    std::string item_name;
    std::string menu_path;
    // Set only after the item has answered the "Event" call, so a failed click can be tried again.
    bool clicked = false;
    // Stays 1 if the name cannot be owned or the program cannot be started; on_child_exit
    // overwrites it.
    int exit_status = 1;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Collects the labels of the layout's children, in order, with their ids.
void read_children(GVariant* layout, std::vector<std::pair<int, std::string>>& out) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // Each "@" hands back a new reference, so both containers are released below. The layout's own
    // id is read only to get past it.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    const gsize count = g_variant_n_children(children);
    for (gsize index = 0; index < count; ++index) {
        GVariant* boxed = g_variant_get_child_value(children, index);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 child_id = 0;
        GVariant* child_properties = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &child_id, &child_properties, &grandchildren);
        const char* label = nullptr;
        std::string text;
        // "&s" borrows the characters from child_properties, so they are copied before that is
        // released. A child without a label keeps its place with an empty text.
        if (g_variant_lookup(child_properties, "label", "&s", &label))
            text = label;
        out.emplace_back(child_id, text);
        g_variant_unref(child_properties);
        // Submenus are dropped here: only top-level entries are printed or can be clicked.
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

// Reads the menu and clicks the wanted item; false when the menu is not there yet.
bool read_menu_and_click(Watcher& watcher) {
    const char* wanted[] = {"label", nullptr};
    GError* error = nullptr;
    // Asks for the whole tree below item 0, with only the "label" property. The call blocks the
    // main loop, for 5000 ms at most, so no other callback runs meanwhile.
    GVariant* reply = g_dbus_connection_call_sync(
        watcher.bus, watcher.item_name.c_str(), watcher.menu_path.c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii^as)", 0, -1, wanted), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (reply == nullptr) {
        say(std::string("WATCHER error GetLayout: ") + error->message);
        g_clear_error(&error);
        return false;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    std::vector<std::pair<int, std::string>> children;
    read_children(layout, children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    // An empty layout prints nothing and counts as not ready; a later LayoutUpdated signal or
    // timer tick reads it again.
    if (children.empty())
        return false;
    std::string line = "WATCHER menu ";
    // Children "Show" and "Quit" give "WATCHER menu Show|Quit".
    for (std::size_t index = 0; index < children.size(); ++index)
        line += (index == 0 ? "" : "|") + children[index].second;
    say(line);
    if (watcher.click_label.empty() || watcher.clicked)
        return true;
    // The menu has been printed, but the click waits: poll_click_when comes back here once the
    // file exists.
    if (!watcher.click_when.empty() && access(watcher.click_when.c_str(), F_OK) != 0)
        return true;
    // Labels are compared exactly, and the first match is clicked.
    for (const auto& [id, label] : children) {
        if (label != watcher.click_label)
            continue;
        GVariant* answer = g_dbus_connection_call_sync(
            watcher.bus, watcher.item_name.c_str(), watcher.menu_path.c_str(),
            "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        // clicked stays false here, so the next layout change or timer tick repeats the attempt.
        if (answer == nullptr) {
            say(std::string("WATCHER error Event: ") + error->message);
            g_clear_error(&error);
            return true;
        }
        g_variant_unref(answer);
        watcher.clicked = true;
        say("WATCHER clicked " + label);
        return true;
    }
    say("WATCHER error no item labelled " + watcher.click_label);
    return true;
}

// Without --click nothing sets clicked, so every layout change prints the menu again. After a
// successful click, changes are ignored.
void on_layout_updated(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (!watcher.clicked)
        read_menu_and_click(watcher);
}

// Asks a newly registered item where its menu is, then follows and reads that menu. If the item
// does not answer, the previous item_name and menu_path are kept.
void inspect_item(Watcher& watcher, const std::string& name, const std::string& path) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        watcher.bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        say(std::string("WATCHER error Menu: ") + error->message);
        g_clear_error(&error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    watcher.item_name = name;
    // g_variant_get_string also accepts an object path. The text is copied, because value is
    // released next.
    watcher.menu_path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    // The menu may be exported a moment after the item: wait for its first layout then.
    g_dbus_connection_signal_subscribe(watcher.bus, name.c_str(), "com.canonical.dbusmenu",
                                       "LayoutUpdated", watcher.menu_path.c_str(), nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_layout_updated, &watcher,
                                       nullptr);
    // Read only after subscribing, so a layout that changes between the two steps still raises a
    // signal.
    read_menu_and_click(watcher);
}

void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    const char* service = nullptr;
    // Both declared methods take one string, and GDBus checks the arguments against the XML first,
    // so this can come before the method is known.
    g_variant_get(parameters, "(&s)", &service);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        // An item may send an object path or a bus name. "/org/demo/item" from sender ":1.42"
        // gives that path at ":1.42"; "org.demo.Item" gives "/StatusNotifierItem" at that name.
        const std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        const std::string name = service[0] == '/' ? sender : service;
        watcher.items.push_back(name + path);
        // Replying gives up the invocation, and with it the borrowed service and sender, which is
        // why name and path are copies. The reply also precedes inspect_item: an item blocked on
        // its registration could not answer the calls made there.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(
            watcher.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
        say("WATCHER registered " + name + " " + path);
        inspect_item(watcher, name, path);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const std::string& item : watcher.items)
            g_variant_builder_add(&builder, "s", item.c_str());
        return g_variant_builder_end(&builder);
    }
    // True although no host has registered, so an item that looks for a host before showing itself
    // finds one.
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    // Only ProtocolVersion is left, since GDBus turns away properties the XML does not declare.
    return g_variant_new_int32(0);
}

void on_child_exit(GPid pid, gint status, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    // A normal exit passes its status on; death by a signal follows the shell's convention, so
    // SIGTERM (15) gives 143.
    watcher.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    g_spawn_close_pid(pid);
    g_main_loop_quit(watcher.loop);
}

// The program starts only once the name is held, so its tray item finds a watcher from its first
// moment.
void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    std::vector<char*> argv;
    for (std::string& argument : watcher.command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the child watch below; without it that
    // status would be lost.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                       nullptr, nullptr, &pid, &error)) {
        say(std::string("WATCHER error spawn: ") + error->message);
        g_clear_error(&error);
        g_main_loop_quit(watcher.loop);
        return;
    }
    g_child_watch_add(pid, on_child_exit, &watcher);
}

// With --click-when: looks for the file every 100 ms and clicks once it is there.
gboolean poll_click_when(gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    if (watcher.clicked)
        return G_SOURCE_REMOVE;
    // The path is checked first because the file may appear before any item has registered.
    if (!watcher.menu_path.empty() && access(watcher.click_when.c_str(), F_OK) == 0) {
        read_menu_and_click(watcher);
        // A click that failed leaves the timer running, so it is tried again after 100 ms.
        return watcher.clicked ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }
    return G_SOURCE_CONTINUE;
}

// Also called when another process already owns the name, as the request does not queue. The loop
// ends with exit_status still 1 and the program never started.
void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    say("WATCHER error could not own org.kde.StatusNotifierWatcher");
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    Watcher watcher;
    int index = 1;
    // Options end at "--", and what follows is the command, untouched even where it looks like an
    // option. Without "--" the command stays empty and the usage text is printed.
    for (; index < argc; ++index) {
        if (std::strcmp(argv[index], "--click") == 0 && index + 1 < argc) {
            watcher.click_label = argv[++index];
        } else if (std::strcmp(argv[index], "--click-when") == 0 && index + 1 < argc) {
            watcher.click_when = argv[++index];
        } else if (std::strcmp(argv[index], "--") == 0) {
            ++index;
            break;
        }
    }
    for (; index < argc; ++index)
        watcher.command.emplace_back(argv[index]);
    if (watcher.command.empty()) {
        std::fprintf(
            stderr, "usage: tray_watcher [--click LABEL [--click-when PATH]] -- PROGRAM ARGS...\n");
        return 2;
    }
    GError* error = nullptr;
    watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (watcher.bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 2;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // Exported before the name is requested, so whoever sees the name appear can already call the
    // object.
    g_dbus_connection_register_object(watcher.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, &watcher, nullptr, nullptr);
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    if (!watcher.click_when.empty())
        g_timeout_add(100, poll_click_when, &watcher);
    // The loop must exist before this, because both callbacks may quit it; they run only once
    // g_main_loop_run dispatches them.
    const guint owner = g_bus_own_name_on_connection(
        watcher.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        on_name_acquired, on_name_lost, &watcher, nullptr);
    g_main_loop_run(watcher.loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(watcher.loop);
    g_object_unref(watcher.bus);
    return watcher.exit_status;
}
