#!/usr/bin/env bash
# The real program tells the user through the desktop's notification server: a corrupt
# "settings.json" is moved aside with its bytes and "Quillan reset its settings" is shown with
# the "Open Settings" button; a second launch shows "Quillan Deruz is already running.".
# Usage: e2e_notifications.sh <quillan-deruz> <outside server>
program=$(realpath "$1")
source "$(dirname "$0")/../e2e/lib.sh"
command -v dunst >/dev/null || fail "dunst is not installed"
wrapper=$(realpath "$(dirname "$0")/with_notification_server.sh")
data_dir=$XDG_DATA_HOME/com.vornik.quillan
mkdir -p "$data_dir"
printf '{"geminiApiKey": "AIza-not-shown", "noteCounter": 1.5}' >"$data_dir/settings.json"

start_xvfb
harness_bin=$wrapper
start_harness "$program"
# Later launches are of the program itself.
harness_bin=$program
await_line '^\[settings\] could not read settings\.json \(.*\) — kept it as (.*), starting from defaults'
backup=${match[1]}
[[ -f $backup ]] || fail "no backup at $backup"
[[ $(cat "$backup") == '{"geminiApiKey": "AIza-not-shown", "noteCounter": 1.5}' ]] ||
  fail "the backup does not hold the original bytes"
grep -q 'AIza-not-shown' "$seen_file" && fail "the API key reached the log"
await_line '^\[shell\] window "main" loaded '

await_line '^ *string "Quillan reset its settings"$'
await_line '^ *string "Open Settings"$'

second_launch "$work" again
((launch_status == 0)) || fail "the second launch ended with status $launch_status"
await_line '^ *string "Quillan Deruz is already running\.?"$'
echo "PASS"
