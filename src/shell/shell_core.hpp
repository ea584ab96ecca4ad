// The inside of the shell, shared by its sources (never included outside src/shell). Everything
// here runs on the main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/async_runtime.hpp"
#include "base/managed_state.hpp"
#include "base/platform/single_instance.hpp"
#include "base/unique_fd.hpp"
#include "base/window_state.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_queue.hpp"
#include "shell/tray.hpp"

namespace quillan {

struct ShellCore;

// Whether the document shown in `view` is one of the program's own pages.
[[nodiscard]] bool view_is_own_origin(WebKitWebView* view);

// One window: the GTK window, its web view and what the shell tracks about it.
struct ShellWindow {
    ShellCore* core = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool ignore_cursor_events = false;
    // A popup kept above the other windows by re-raising it (windows.cpp).
    bool stacking_watched = false;
    // The load under way failed (it finishes all the same, without a page).
    bool load_failed = false;
    // The saved geometry was put back, or there was none to put back.
    bool geometry_restored = false;
    // The last normal (not maximized, not full-screen) place seen while the window was shown.
    std::optional<WindowGeometry> geometry;
    bool maximized = false;
    bool fullscreen = false;
    // The page's registered listeners: event name → handler ids. Cleared when a new document
    // commits.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    // Byte streams offered to the page and not fetched yet, by name. Cleared, like the
    // listeners, when a new document commits.
    std::map<std::string, UniqueFd, std::less<>> page_streams;
};

struct ShellCore {
    ShellCore(GtkShell& handle, ShellConfig config);
    ~ShellCore();

    GtkShell& handle;
    ShellConfig config;
    StateRegistry states;
    shell::MainQueue queue;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
    std::optional<WindowStateStore> window_state;
    std::optional<SingleInstance> instance;
    GMainLoop* loop = nullptr;
    unsigned instance_watch = 0;
    int exit_code = 0;
    bool exiting = false;
    bool started = false;
    // The global-shortcut add-on: X11 grabs while the loop runs, refusals before and after.
    std::unique_ptr<GlobalShortcuts> shortcuts;
    // The tray icon once `create_tray` has built it; it goes when the loop has ended.
    std::unique_ptr<shell::Tray> tray;
    // Last: its workers end, and stop calling into the shell, before anything else goes.
    std::unique_ptr<AsyncRuntime> runtime;

    // The run (gtk_shell.cpp).
    int run();
    void start();
    void begin_exit(int code);
    void deliver_run_event(RunEvent event);
    void set_default_icon();

    // The own origin (scheme.cpp).
    void create_web_context();
    void serve(WebKitURISchemeRequest* request);
    // Answers a fetch of "/streams/{name}" with the stream offered to the asking window's page.
    void serve_page_stream(WebKitURISchemeRequest* request, std::string_view name);
    // Answers the web process extension's request for a stream that is a file (the page takes
    // it whole, page_files_protocol.hpp). Another stream, or none, stays as it is.
    void hand_over_page_file(ShellWindow& window, WebKitUserMessage* message);

    // Windows (windows.cpp).
    [[nodiscard]] ShellWindow* find_window(std::string_view label);
    [[nodiscard]] Result<ShellWindow*> require_window(std::string_view label);
    [[nodiscard]] Status create_window(const WindowOptions& options);
    [[nodiscard]] Status show_window(std::string_view label);
    void close_requested(ShellWindow& window, bool& keep_open);
    // Closes the window as its close button would: the window-event hook may keep it open.
    void close_window(ShellWindow& window);
    // Gives the window the input shape its `ignore_cursor_events` asks for, once it is realized.
    void apply_input_shape(ShellWindow& window);
    [[nodiscard]] Result<std::vector<Monitor>> monitors();
    [[nodiscard]] Result<std::pair<double, double>> cursor_position();
    void focus_changed(ShellWindow& window);
    void window_destroyed(ShellWindow& window);
    void track_geometry(ShellWindow& window);
    void ensure_window_state();
    void restore_geometry(ShellWindow& window);
    void record_geometry(ShellWindow& window);
    void save_window_state();

    // Web views (web_view.cpp).
    void attach_web_view(ShellWindow& window, bool transparent);

    // The command channel and events (channel.cpp).
    void handle_page_call(ShellWindow& caller, JSCValue* message, WebKitScriptMessageReply* reply);
    [[nodiscard]] Status emit_event(const std::string* target, std::string_view event,
                                    const Json& payload);
};

}  // namespace quillan
