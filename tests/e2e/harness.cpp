// A small program around the real shell for the end-to-end tests: its own pages (tests/e2e/pages)
// and commands, three windows ("main", a never-shown "overlay", and "other", whose page may call
// nothing), and one line on standard output for everything a test waits for:
//   SETUP / RUN <event> / SECOND-INSTANCE <args as JSON> <cwd> / CLOSE-REQUESTED <label>
//   REPORT <window> <check> PASS|FAIL <detail>   (from the pages, through the command "report")
// A later launch with "--quit" makes the running harness exit with status 7; with "--probe" it
// sends the event "probe" to every window; with "--emit <event> <payload as JSON>" it sends that
// event to every window and the running harness says "EMITTED <n> <event>", n counting the
// emissions from 1 (or "EMIT-FAILED <event> <why>"). Started with "--tray", setup builds the
// program's tray (its menu handler included: "Quit" exits with status 0) and says "TRAY-BUILT".
// Started with "--overlay-page", the "overlay" window holds the program's own overlay page (or,
// with "--overlay-url <page>" too, that page) and shows from the start as the program's overlay
// does, a 112 x 48 popup at OVERLAY_X, OVERLAY_Y.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/unique_fd.hpp"
#include "base/web_assets.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_windows/window.hpp"
#include "shell/gtk_shell.hpp"

namespace quillan::e2e {
const AssetTable& harness_pages();
}  // namespace quillan::e2e

namespace {

using quillan::AppError;
using quillan::AppHandle;
using quillan::ArgReader;
using quillan::CommandContext;
using quillan::CommandMode;
using quillan::Json;
using quillan::Result;
using quillan::Status;

constexpr std::string_view IDENTIFIER = "com.vornik.quillan.e2e";
constexpr int QUIT_STATUS = 7;
// The bottom right of the test display (1280 x 800), clear of "main" (centred) and "other".
constexpr int OVERLAY_X = 1140;
constexpr int OVERLAY_Y = 720;

// Lines from several threads must not interleave.
void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::filesystem::path data_folder() {
    return quillan::xdg_base_dir("XDG_DATA_HOME", ".local/share") / IDENTIFIER;
}

quillan::CommandTable harness_commands() {
    quillan::CommandTable table;
    table.add({.name = "echo",
               .mode = CommandMode::Now,
               .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                   const std::string text = TRY(args.string("text"));
                   return Json{{"text", text}, {"window", context.window_label}};
               }});
    table.add({.name = "fail",
               .mode = CommandMode::Task,
               .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                   return quillan::fail(AppError::reauth_required());
               }});
    table.add({.name = "report",
               .mode = CommandMode::Now,
               .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                   const std::string name = TRY(args.string("name"));
                   const bool ok = TRY(args.boolean("ok"));
                   const std::optional<std::string> detail = TRY(args.optional_string("detail"));
                   say(fmt::format("REPORT {} {} {} {}", context.window_label, name,
                                   ok ? "PASS" : "FAIL", detail.value_or("")));
                   return Json(nullptr);
               }});
    table.add({.name = "outside_url",
               .mode = CommandMode::Now,
               .body = [](const ArgReader&, CommandContext&) -> Result<Json> {
                   const char* url = std::getenv("QUILLAN_E2E_OUTSIDE_URL");
                   return url != nullptr ? Json(url) : Json(nullptr);
               }});
    // Emits from a worker thread, as the program's background tasks do.
    table.add({.name = "emit_from_backend",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                   const std::string event = TRY(args.string("event"));
                   TRY(context.app.emit(event, Json{{"from", "backend"}, {"text", "x\u2028y"}}));
                   return Json(nullptr);
               }});
    // Offers a byte stream holding `text` to the window `to` (the caller's by default) as
    // `name`: a pipe whose writing end is closed at once, or with `file` a file in memory that
    // stands after a first line the page must not get.
    table.add({.name = "offer_stream",
               .mode = CommandMode::Task,
               .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
                   const std::string name = TRY(args.string("name"));
                   const std::string text = TRY(args.string("text"));
                   const std::optional<std::string> to = TRY(args.optional_string("to"));
                   const bool file = TRY(args.optional_boolean("file")).value_or(false);
                   quillan::UniqueFd reader;
                   quillan::UniqueFd writer;
                   if (file) {
                       reader = quillan::UniqueFd(::memfd_create("offered", MFD_CLOEXEC));
                       if (!reader.valid())
                           return quillan::fail(AppError::internal("no memory file"));
                   } else {
                       int ends[2] = {-1, -1};
                       if (::pipe2(ends, O_CLOEXEC) != 0)
                           return quillan::fail(AppError::internal("no pipe"));
                       reader = quillan::UniqueFd(ends[0]);
                       writer = quillan::UniqueFd(ends[1]);
                   }
                   const std::string skipped = file ? "not for the page\n" : "";
                   const std::string bytes = skipped + text;
                   const int target = file ? reader.get() : writer.get();
                   if (::write(target, bytes.data(), bytes.size()) !=
                       static_cast<ssize_t>(bytes.size()))
                       return quillan::fail(AppError::internal("the stream took less"));
                   writer.reset();
                   const auto position = static_cast<off_t>(skipped.size());
                   if (file && ::lseek(reader.get(), position, SEEK_SET) != position)
                       return quillan::fail(AppError::internal("the memory file cannot seek"));
                   TRY(context.app.offer_page_stream(to.value_or(context.window_label), name,
                                                     std::move(reader)));
                   return Json(nullptr);
               }});
    return table;
}

quillan::AppConfig harness_config() {
    quillan::AppConfig config;
    config.product_name = "Quillan-Deruz harness";
    config.version = "0.0.0";
    config.identifier = std::string(IDENTIFIER);
    config.content_security_policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'";
    // "main" starts hidden, as the program's does; its page shows it.
    config.windows.push_back({.label = "main",
                              .url = "index.html",
                              .title = "harness main",
                              .width = 800,
                              .height = 600,
                              .min_width = 300,
                              .min_height = 200,
                              .center = true,
                              .visible = false});
    config.windows.push_back({.label = "overlay",
                              .url = "overlay.html",
                              .width = 112,
                              .height = 48,
                              .visible = false,
                              .resizable = false,
                              .decorations = false,
                              .transparent = true,
                              .always_on_top = true,
                              .skip_taskbar = true,
                              .popup = true,
                              .ignore_cursor_events = true});
    config.windows.push_back({.label = "other",
                              .url = "other.html",
                              .title = "harness other",
                              .width = 320,
                              .height = 240});
    return config;
}

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
    for (const auto& arg : args) {
        if (arg == wanted)
            return true;
    }
    return false;
}

const char* run_event_name(quillan::RunEvent event) {
    switch (event) {
        case quillan::RunEvent::Ready:
            return "Ready";
        case quillan::RunEvent::ExitRequested:
            return "ExitRequested";
        case quillan::RunEvent::Exit:
            return "Exit";
    }
    return "?";
}

}  // namespace

// The harness pages first, then the program's own web UI, so that a test page can load the
// program's modules. With `program_overlay` the harness's own overlay page and script give way,
// so "overlay.html" is the program's. Built on the first call, which decides for the whole run.
const quillan::AssetTable& served_pages(bool program_overlay) {
    static const std::vector<quillan::PackedAsset> entries = [program_overlay] {
        std::vector<quillan::PackedAsset> all;
        for (const auto& asset : quillan::e2e::harness_pages().list()) {
            if (program_overlay && (asset.key == "/overlay.html" || asset.key == "/js/overlay.js"))
                continue;
            all.push_back(asset);
        }
        const auto program = quillan::embedded_web_assets().list();
        all.insert(all.end(), program.begin(), program.end());
        return all;
    }();
    static const quillan::AssetTable table(entries, {});
    return table;
}

// "--emit <event> <payload>" of a later launch: the payload parsed as JSON and sent to every
// window. The count tells a test's second emission of the same event from its first.
void forward_emit(AppHandle& app, const std::vector<std::string>& args) {
    static int emitted = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--emit")
            continue;
        if (i + 2 >= args.size()) {
            say("EMIT-FAILED ? --emit wants an event and a JSON payload");
            return;
        }
        const std::string& event = args[i + 1];
        const Json payload = Json::parse(args[i + 2], nullptr, /*allow_exceptions=*/false);
        if (payload.is_discarded()) {
            say(fmt::format("EMIT-FAILED {} the payload is no JSON", event));
            return;
        }
        if (const Status sent = app.emit(event, payload); !sent) {
            say(fmt::format("EMIT-FAILED {} {}", event, sent.error().display()));
            return;
        }
        say(fmt::format("EMITTED {} {}", ++emitted, event));
        return;
    }
}

std::string page_argument(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--page")
            return args[i + 1];
    return "index.html";
}

int main(int argc, char** argv) {
    static const quillan::CommandTable commands = harness_commands();
    quillan::ShellConfig config;
    config.args.assign(argv, argv + argc);
    const bool program_overlay = has_argument(config.args, "--overlay-page");
    config.app = harness_config();
    config.assets = &served_pages(program_overlay);
    config.dispatch = quillan::command_dispatch(commands);
    config.app.windows[0].url = page_argument(config.args);
    if (program_overlay) {
        quillan::WindowOptions& overlay = config.app.windows[1];
        overlay.visible = true;
        overlay.x = OVERLAY_X;
        overlay.y = OVERLAY_Y;
        // "--overlay-url <page>": another page in the same popup (the capsule's flashes).
        for (std::size_t i = 0; i + 1 < config.args.size(); ++i) {
            if (config.args[i] == "--overlay-url")
                overlay.url = config.args[i + 1];
        }
    }
    config.web_console_to_stdout = true;
    config.web_extensions_dir = QUILLAN_WEB_EXTENSIONS_DIR;
    // A 2 × 2 opaque red icon: the tray needs the default window icon.
    static const std::uint8_t icon_pixels[16] = {255, 0, 0, 255, 255, 0, 0, 255,
                                                 255, 0, 0, 255, 255, 0, 0, 255};
    config.default_icon = quillan::WindowIcon{2, 2, icon_pixels};
    const bool with_tray = has_argument(config.args, "--tray");
    config.hooks.setup = [with_tray](AppHandle& app) -> Status {
        std::error_code error;
        std::filesystem::create_directories(data_folder(), error);
        if (error)
            return quillan::fail(AppError::io(error));
        say("SETUP");
        if (with_tray) {
            quillan::build_tray(app);
            say("TRAY-BUILT");
        }
        return {};
    };
    config.hooks.window_state_dir = [](AppHandle&) -> std::optional<std::filesystem::path> {
        std::error_code error;
        if (!std::filesystem::is_directory(data_folder(), error))
            return std::nullopt;
        return data_folder();
    };
    config.hooks.on_run_event = [](AppHandle&, quillan::RunEvent event) {
        say(fmt::format("RUN {}", run_event_name(event)));
    };
    config.hooks.on_window_event = [](AppHandle&, quillan::WindowEvent& event) {
        if (event.kind == quillan::WindowEventKind::CloseRequested)
            say(fmt::format("CLOSE-REQUESTED {}", event.label));
    };
    config.hooks.on_second_instance = [](AppHandle& app, const std::vector<std::string>& args,
                                         const std::string& cwd) {
        say(fmt::format("SECOND-INSTANCE {} {}", Json(args).dump(), cwd));
        if (has_argument(args, "--probe"))
            (void)app.emit("probe", Json{{"args", args}});
        forward_emit(app, args);
        if (has_argument(args, "--quit"))
            app.exit(QUIT_STATUS);
    };
    quillan::GtkShell shell(std::move(config));
    return shell.run();
}
