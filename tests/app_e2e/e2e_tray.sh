#!/usr/bin/env bash
# The real program's tray on a StatusNotifierItem host: it registers its item "main-tray" with
# the watcher, the menu reads Show, Hide, Recovery Center, a separator and Quit, and "Quit"
# clicked over D-Bus ends the process with status 0 after the orderly exit.
# Usage: e2e_tray.sh <quillan-deruz> <outside server> <tray watcher>
watcher_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"

start_xvfb
# The watcher owns its name first, then starts the program and ends with its status.
program=$harness_bin
harness_bin=$watcher_bin
start_harness --click Quit -- "$program"
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^WATCHER registered [^ ]+ (/[^ ]*)$'
[[ ${match[1]} == *main_tray* || ${match[1]} == *main-tray* ]] ||
  fail "the item is not the program's tray: $matched"
await_line '^WATCHER menu (.*)$'
[[ ${match[1]} == "Show|Hide|Recovery Center||Quit" ]] || fail "the tray menu reads: ${match[1]}"
grep -q 'failed to create tray icon' "$seen_file" && fail "the tray was not built"
await_line '^WATCHER clicked Quit$'
await_exit
((exit_status == 0)) || fail "Quit ended the program with status $exit_status, not 0"
echo "PASS"
