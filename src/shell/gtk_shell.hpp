// The application shell on GTK 3 and WebKitGTK: the windows and their web views, the program's
// own origin serving the embedded pages, the command channel between the pages and the back
// end, events, single instance, window state and the run loop. Configure it with a
// `ShellConfig`, then `run()` it on the thread that is to be the main thread.
//
// This header knows no toolkit; only the shell's own sources do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/command_call.hpp"
#include "base/web_assets.hpp"

namespace quillan {

struct ShellHooks {
    // Runs once the loop runs, after the configured windows exist, before `Ready`. An error
    // ends the process with status 101 after the panic "Failed to setup app: {}".
    std::function<Status(AppHandle&)> setup;
    std::function<void(AppHandle&, WindowEvent&)> on_window_event;
    std::function<void(AppHandle&, RunEvent)> on_run_event;
    // A later launch of the program: its arguments (program path first) and working folder.
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>
        on_second_instance;
    // A launch that finds no running instance to hand its arguments (program path first) to:
    // true ends it at once with status 0, before the display is opened (a launch that only asks
    // the running instance for something, such as to quit). None: every launch starts.
    std::function<bool(const std::vector<std::string>& args)> ends_without_instance;
    // The folder that holds the window-state file, or none while it is not known yet (setup
    // creates the data folder). Asked before a window is shown and after setup until it answers
    // a folder; saved geometry is put back then, before the window shows.
    std::function<std::optional<std::filesystem::path>(AppHandle&)> window_state_dir;
};

struct ShellConfig {
    AppConfig app;
    const AssetTable* assets = nullptr;  // must outlive the shell
    // Every page call whose name does not begin with "plugin:" goes here, from the main thread;
    // what it uses must outlive the shell.
    CommandDispatch dispatch;
    // The process's arguments, program path first: what a later launch hands over.
    std::vector<std::string> args;
    // Windows whose geometry is neither saved nor put back.
    std::vector<std::string> window_state_excluded = {"overlay"};
    // Commands block their worker while they wait (a file, an HTTP request, the transcription
    // gate with takes of both windows queued behind it), so there are more workers than cores.
    std::size_t worker_threads = 12;
    // Where the web views keep their storage; default "{XDG data}/{identifier}/webview" and
    // "{XDG cache}/{identifier}/webview".
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> web_cache_dir;
    // The folder of the shell's extension for the web process (quillan_page_files), which lets
    // a page take a JSON file offered as a page stream without fetching it; none, or a folder
    // without it: the pages fetch every stream.
    std::optional<std::filesystem::path> web_extensions_dir;
    // Every window's icon unless it has its own (RGBA rows from the top); none for the
    // toolkit's default.
    std::optional<WindowIcon> default_icon;
    // The pages' console messages go to standard output (tests).
    bool web_console_to_stdout = false;
    ShellHooks hooks;
};

struct ShellCore;

class GtkShell final : public AppHandle {
  public:
    explicit GtkShell(ShellConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Becomes the running instance or hands this launch over to it (returns 0 at once, before
    // any window; so does a launch that `ends_without_instance`), opens the display under the
    // program name of the configured identifier (the windows' class), creates the configured
    // windows, runs setup and the loop until `exit`. Returns the exit code: the one `exit` was
    // given, 1 when the display cannot be opened or the hand-over fails. Call once, on the thread
    // that is to be the main thread.
    int run();

    [[nodiscard]] Status emit(std::string_view event, const Json& payload) override;
    [[nodiscard]] Status emit_to(std::string_view label, std::string_view event,
                                 const Json& payload) override;

    [[nodiscard]] bool window_exists(std::string_view label) override;
    [[nodiscard]] Status create_window(const WindowOptions& options) override;
    [[nodiscard]] Status show_window(std::string_view label) override;
    [[nodiscard]] Status hide_window(std::string_view label) override;
    [[nodiscard]] Status unminimize_window(std::string_view label) override;
    [[nodiscard]] Status focus_window(std::string_view label) override;
    [[nodiscard]] Result<bool> is_window_focused(std::string_view label) override;
    [[nodiscard]] Result<bool> is_window_visible(std::string_view label) override;

    // Monitors from GDK: its logical geometry times the monitor's (integer) scale factor.
    [[nodiscard]] Result<std::vector<Monitor>> monitors() override;
    [[nodiscard]] Result<std::pair<double, double>> cursor_position() override;
    [[nodiscard]] Status set_window_size(std::string_view label, double width,
                                         double height) override;
    [[nodiscard]] Status set_window_position(std::string_view label, double x, double y) override;
    // Ignoring the cursor is an empty input shape, kept across realize and map.
    [[nodiscard]] Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
    // As the window's close button: the window-event hook sees `CloseRequested` and may keep
    // the window open.
    [[nodiscard]] Status close_window(std::string_view label) override;
    [[nodiscard]] std::vector<std::string> window_labels() override;
    // `ShellConfig::default_icon`.
    [[nodiscard]] std::optional<WindowIcon> default_window_icon() override;
    // A StatusNotifierItem where a watcher runs, else an XEmbed tray icon (src/shell/tray.hpp);
    // a second call replaces the first tray.
    [[nodiscard]] Status create_tray(TrayOptions options) override;
    [[nodiscard]] GlobalShortcuts& global_shortcuts() override;

    void run_on_main(std::function<void()> work) override;
    [[nodiscard]] Status offer_page_stream(std::string_view label, std::string name,
                                           UniqueFd read_end) override;
    void withdraw_page_stream(std::string_view label, std::string_view name) override;

    [[nodiscard]] StateRegistry& states() override;
    [[nodiscard]] AsyncRuntime& runtime() override;

    // Delivers ExitRequested then Exit, records the window state and ends the loop; `run`
    // returns `code`. From any thread; later calls are ignored while the loop runs. Once the
    // loop has ended the request cannot reach it: the process then ends at once with `code`.
    void exit(int code) override;

    // Releases the single-instance channel, writes the window state and replaces the process
    // through execv. From any thread.
    [[nodiscard]] Status restart(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) override;

  private:
    std::unique_ptr<ShellCore> core_;
};

}  // namespace quillan
