// A notification server that never answers: it owns org.freedesktop.Notifications on the
// session bus and drops every call to it unanswered, as a hung server does, so a caller waits
// for as long as it lets itself. Prints "OWNED" once the name is its own and "CALL <member>"
// for each call it swallowed; ends when the bus goes away, or on SIGTERM or SIGINT.
// Usage: quillan_e2e_silent_notification_server
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";

void say(const char* line, const char* detail = nullptr) {
    if (detail != nullptr)
        std::printf("%s %s\n", line, detail);
    else
        std::printf("%s\n", line);
    std::fflush(stdout);
}

// Runs on GDBus's own thread for every message that arrives; a call to the server is dropped.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), SERVER_NAME) == 0) {
        say("CALL", g_dbus_message_get_member(message));
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect_swapped(bus, "closed", G_CALLBACK(quit), loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_bus_own_name_on_connection(
        bus, SERVER_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) { say("OWNED"); },
        [](GDBusConnection*, const gchar*, gpointer data) {
            say("LOST");
            quit(data);
        },
        loop, nullptr);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(bus);
    return 0;
}
