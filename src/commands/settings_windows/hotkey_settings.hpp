// Changing the two global shortcuts while the program runs: the `save_hotkeys` command, which
// swaps the system bindings so that a refused shortcut leaves the previous pair working, and the
// registration rows it leaves behind.
#pragma once

#include <string_view>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "commands/dispatch.hpp"

namespace quillan {

inline constexpr std::string_view SAME_SHORTCUTS_ERROR =
    "Toggle and push-to-talk hotkeys must differ";

// Replaces the rows of the registered `HotkeyState` with exactly two registered rows, toggle
// first, each with the given text and an empty error. Changes nothing when the table is not
// registered or its lock is poisoned.
void record_hotkey_status(AppHandle& app, std::string_view toggle_text, std::string_view ptt_text);

// Replaces both shortcuts. Nothing changes when a text does not parse, when both denote the same
// shortcut, or when a shortcut lock is poisoned. When a new shortcut cannot be bound, the
// previous pair is bound again and the settings, the shortcuts in effect and the rows stay as
// they were. When the settings file cannot be written, the previous pair is bound again too and
// the file error is the answer, so that what is in force is what is stored. Once both are bound
// and saved (or the settings record is poisoned, whose error is then the answer) the switch is
// finished in memory: settings texts, the shortcuts `AppState` compares presses with, the rows.
// The add-on is asked on the main thread (through `run_on_main`) while the caller waits, so call
// this from a worker, never from the main thread; a loop that ends before it gets to the work
// changes nothing and answers "the application is shutting down".
// Refusals are `Internal`: "Invalid shortcut '{}': {}", "Toggle and push-to-talk hotkeys must
// differ", "Could not bind toggle hotkey: {}", "Could not bind push-to-talk hotkey: {}",
// "Mutex poisoned: {}", "the application is shutting down".
[[nodiscard]] Status save_hotkeys(AppHandle& app, std::string_view toggle_text,
                                  std::string_view ptt_text);

// `save_hotkeys` (task), arguments "hotkeyToggle" (string), "hotkeyPtt" (string) → null.
void add_hotkey_settings_commands(CommandTable& table);

}  // namespace quillan
