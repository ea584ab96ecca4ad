/*
 * Decides whether a page may call a built-in command. The rule is a compile-time table of keys
 * plus two window labels; the checks run origin, window, key, and a single miss refuses the call.
 * is_builtin_command looks at the prefix alone, so it is also true for keys the table leaves out,
 * and its answer grants nothing. No state here changes at run time, so calls from several threads
 * need no lock.
 */
#include "base/capability.hpp"

#include <algorithm>
#include <array>

namespace quillan {
namespace {

using namespace std::string_view_literals;

// The colon belongs to the prefix: a name such as "plugins" does not count as built-in.
constexpr std::string_view BUILTIN_PREFIX = "plugin:";

// The windows whose pages the rule covers; each pattern names exactly one label.
constexpr std::array<std::string_view, 2> GRANTED_WINDOWS = {"main"sv, "overlay"sv};

// Every built-in command a page may call, in byte order so that a lookup is a binary search.
// It is the shell core's default sets, eight more window operations, two global-shortcut
// operations and the two window-state operations that restore and save; nothing of the
// notification, updater and launch-at-login add-ons.
constexpr std::array ALLOWED_KEYS = {
    // app
    "plugin:app|bundle_type"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|shell_version"sv,
    "plugin:app|version"sv,
    // event
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    // global-shortcut
    "plugin:global-shortcut|register"sv,
    "plugin:global-shortcut|unregister"sv,
    // image
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    // menu
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    // path
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    // resources
    "plugin:resources|close"sv,
    // tray
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    // webview
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    // window-state
    "plugin:window-state|restore_state"sv,
    "plugin:window-state|save_window_state"sv,
    // window
    "plugin:window|available_monitors"sv,
    "plugin:window|close"sv,
    "plugin:window|create"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|hide"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|set_always_on_top"sv,
    "plugin:window|set_focus"sv,
    "plugin:window|set_ignore_cursor_events"sv,
    "plugin:window|show"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
    "plugin:window|unminimize"sv,
};

// Pins the size, so that adding or dropping a key stops the build until this number is changed
// too.
static_assert(ALLOWED_KEYS.size() == 100);
// Looks for a neighbouring pair whose left key is not smaller than the right one, which catches a
// misplaced key as well as a duplicate. The binary search depends on this order: in an unsorted
// table a listed key could be missed and refused. The order is by byte value, not by module name:
// "-" (0x2D) comes before "|" (0x7C), which is why the window-state keys stand ahead of the window
// keys.
static_assert(std::ranges::adjacent_find(ALLOWED_KEYS, std::ranges::greater_equal{}) ==
                  ALLOWED_KEYS.end(),
              "the allow table must be strictly ascending");

}  // namespace

// Nothing after the colon is examined, so an unknown module or even the bare prefix gives true.
bool is_builtin_command(std::string_view name) {
    return name.starts_with(BUILTIN_PREFIX);
}

bool builtin_command_allowed(std::string_view key, std::string_view window_label, bool local_page) {
    // No remote document is granted anything, whatever window shows it.
    if (!local_page)
        return false;
    // Labels are compared whole and with case, so neither "main2" nor "Main" is granted.
    if (std::ranges::find(GRANTED_WINDOWS, window_label) == GRANTED_WINDOWS.end())
        return false;
    // The key must equal an entry byte for byte: "plugin:window|close" is listed and passes, while
    // "plugin:window|set_title" is not and gives false. A new command is therefore refused until
    // it is added to the table.
    return std::ranges::binary_search(ALLOWED_KEYS, key);
}

// A view of the static table rather than a copy, valid for as long as the program runs.
std::span<const std::string_view> allowed_builtin_keys() {
    return ALLOWED_KEYS;
}

}  // namespace quillan
