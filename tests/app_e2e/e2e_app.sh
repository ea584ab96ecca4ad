#!/usr/bin/env bash
# The real program under a private X server and D-Bus session, with a throwaway home: the
# permission probe touches nothing; a start creates the private data folder and the log, loads
# the main page from the program's own origin; a second launch ends with status 0 and hands
# over to the running instance.
# Usage: e2e_app.sh <quillan-deruz> <outside server>
source "$(dirname "$0")/../e2e/lib.sh"
data_dir=$XDG_DATA_HOME/com.vornik.quillan

# The probe prints its one line and leaves no trace on disk, even on a first run.
probe=$("$harness_bin" --permission-probe --autostart) || fail "the probe ended with status $?"
[[ $probe == "microphone=unknown accessibility=unknown" ]] || fail "probe printed: $probe"
[[ -z $(find "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" -mindepth 1 -print -quit) ]] ||
  fail "the probe left files: $(find "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" -mindepth 1)"

start_xvfb
start_harness
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'

[[ -d $data_dir ]] || fail "no data folder"
[[ $(stat -c %a "$data_dir") == 700 ]] || fail "the data folder has mode $(stat -c %a "$data_dir")"
head -n1 "$data_dir/quillan.log" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[start\] ' ||
  fail "the log does not begin with the start line: $(head -n1 "$data_dir/quillan.log")"

# The window carries the program's 32 x 32 icon.
icon=$(xprop -name "Quillan-Deruz" _NET_WM_ICON 2>&1 | head -c 120)
[[ $icon == *"Icon (32 x 32)"* ]] || fail "the main window has no 32 x 32 icon: $icon"

second_launch "$work" --some-file.txt
((launch_status == 0)) || fail "the second launch ended with status $launch_status"
await_line '^\[notify\] Quillan Deruz — Quillan Deruz is already running\.$'
# The second process writes nothing to the log: only one start line.
(($(grep -c '\[start\]' "$data_dir/quillan.log") == 1)) || fail "the second launch wrote to the log"

# A login-item start while the program runs changes nothing.
second_launch "$work" --autostart
((launch_status == 0)) || fail "the login-item launch ended with status $launch_status"
(($(grep -c 'already running' "$data_dir/quillan.log") == 1)) || fail "the login-item launch was not silent"
echo "PASS"
