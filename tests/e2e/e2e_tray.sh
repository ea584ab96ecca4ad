#!/usr/bin/env bash
# The tray on a StatusNotifierItem host: with a watcher on the session bus the program registers
# its item, whose menu reads Show, Hide, Recovery Center, a separator and Quit; "Quit" clicked
# over D-Bus ends the process with status 0.
# Usage: e2e_tray.sh <harness> <outside server> <tray watcher>
watcher_bin=$(realpath "$3")
source "$(dirname "$0")/lib.sh"

start_xvfb
# The watcher owns its name first, then starts the harness and ends with its status.
real_harness=$harness_bin
harness_bin=$watcher_bin
start_harness --click Quit -- "$real_harness" --tray
await_line '^TRAY-BUILT$'
await_line '^WATCHER registered [^ ]+ (/[^ ]*)$'
[[ ${match[1]} == *main_tray* || ${match[1]} == *main-tray* ]] ||
  fail "the item is not the program's tray: $matched"
await_line '^WATCHER menu (.*)$'
[[ ${match[1]} == "Show|Hide|Recovery Center||Quit" ]] || fail "the tray menu reads: ${match[1]}"
grep -q 'failed to create tray icon' "$seen_file" && fail "the tray was not built"
await_line '^WATCHER clicked Quit$'
await_line '^RUN ExitRequested$'
await_exit
((exit_status == 0)) || fail "Quit ended the program with status $exit_status, not 0"
echo "PASS"
