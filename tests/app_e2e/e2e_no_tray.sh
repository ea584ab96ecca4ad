#!/usr/bin/env bash
# The real program on a desktop without a tray (no StatusNotifierWatcher on the bus, no XEmbed
# tray on the screen):
#   - the first start tells the user once, through the notification server, how to reach the
#     program without a tray, and notes that it did in the data folder;
#   - the program's desktop entry offers the icon's actions Show, Recovery Center and Quit, and
#     later launches with their Exec lines reach the running instance: Show brings the hidden
#     main window up, Recovery Center opens the main window's Recovery Center, Quit ends the
#     program with status 0 and marks the run healthy; none says "already running";
#   - a second start, from the Recovery Center action, opens the Recovery Center and says nothing
#     of the tray again;
#   - a Quit launch while nothing runs ends at once with status 0 and starts nothing.
# Usage: e2e_no_tray.sh <quillan-deruz> <outside server>
program=$(realpath "$1")
source "$(dirname "$0")/../e2e/lib.sh"
for tool in dunst xdotool xprop; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
wrapper=$(realpath "$(dirname "$0")/with_notification_server.sh")
data_dir=$XDG_DATA_HOME/com.vornik.quillan
entry=$XDG_DATA_HOME/applications/com.vornik.quillan.desktop
marker=$data_dir/tray-missing-reported
notice_title="Quillan is running without a tray icon"
# The pages' console, where the Recovery Center says that it opened.
export QUILLAN_WEB_CONSOLE=1

action_command=()
# Sets action_command to the command line of the entry's action $1 ("show", "recovery",
# "quit"), read as a launcher reads it: the file's string escapes undone, "%%" made one "%",
# then split by the Exec quoting rules, which are those of a shell's double quotes.
read_action() {
  local line
  line=$(awk -v group="[Desktop Action $1]" '
    $0 == group { inside = 1; next }
    /^\[/ { inside = 0 }
    inside && /^Exec=/ { sub(/^Exec=/, ""); print; exit }' "$entry")
  [[ -n $line ]] || fail "the desktop entry has no action \"$1\": $(cat "$entry")"
  line=${line//\\\\/\\}
  line=${line//%%/%}
  eval "action_command=($line)"
  [[ ${action_command[0]} == "$program" ]] ||
    fail "the action \"$1\" starts ${action_command[0]}, not the program"
}

# Starts the program the way the entry's action $1 does; sets launch_status.
launch_action() {
  read_action "$1"
  local launched=$harness_bin
  harness_bin=${action_command[0]}
  second_launch "$work" "${action_command[@]:1}"
  harness_bin=$launched
}

main_window_visible() {
  xdotool search --onlyvisible --name '^Quillan-Deruz$' >/dev/null 2>&1
}

start_xvfb

# ---- First start, for the login item: the main window stays hidden ------------------------------

harness_bin=$wrapper
start_harness "$program" --autostart
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[tray\] failed to create tray icon: '
await_line '^\[notice\] no-tray → (.*)$'
[[ ${match[1]} == *"start Quillan again"* && ${match[1]} == *"choose Show"* ]] ||
  fail "the notice does not name both ways back: ${match[1]}"
await_line "^ *string \"$notice_title\"$"
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'

grep -qx 'Actions=show;recovery;quit;' "$entry" ||
  fail "the desktop entry lists other actions: $(cat "$entry")"
grep -q '"running": "' "$data_dir/update-state.json" ||
  fail "the start was not counted: $(cat "$data_dir/update-state.json")"
main_window_visible && fail "the main window was shown on a start for the login item"

launch_action show
((launch_status == 0)) || fail "the Show launch ended with status $launch_status"
main_window=$(timeout $((deadline - SECONDS)) xdotool search --sync --onlyvisible \
  --name '^Quillan-Deruz$' | head -n1) || fail "Show did not bring the main window up"
# Docks and the dash put the window under the entry's icon, with its actions, by its class.
wm_class=$(xprop -id "$main_window" WM_CLASS)
[[ $wm_class == *'"com.vornik.quillan"'* ]] || fail "the main window's class is not the entry's: $wm_class"
grep -qx 'StartupWMClass=com.vornik.quillan' "$entry" || fail "the entry names no window class"

# The Recovery Center opens over the page and lists what it holds (nothing on this fresh start).
launch_action recovery
((launch_status == 0)) || fail "the Recovery Center launch ended with status $launch_status"
await_line 'Recovery Center lists 0 recording\(s\)$'

launch_action quit
((launch_status == 0)) || fail "the Quit launch ended with status $launch_status"
await_exit
((exit_status == 0)) || fail "Quit ended the program with status $exit_status, not 0"
grep -q '"running": null' "$data_dir/update-state.json" ||
  fail "Quit did not mark the run healthy: $(cat "$data_dir/update-state.json")"
grep -q 'already running' "$seen_file" && fail "an action's launch was told the program runs"
[[ -f $marker ]] || fail "the notice was not noted in the data folder"
(($(grep -c "string \"$notice_title\"" "$seen_file") == 1)) || fail "the notice was shown twice"

# ---- Second start, from the icon's Recovery Center action: nothing more about the tray ----------

: >"$seen_file"
read_action recovery
start_harness "${action_command[@]}"
await_line '^\[tray\] failed to create tray icon: '
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
# The page takes the launch's request once it listens, and the Recovery Center opens.
await_line 'Recovery Center lists 0 recording\(s\)$'
launch_action quit
((launch_status == 0)) || fail "the Quit launch ended with status $launch_status"
await_exit
((exit_status == 0)) || fail "Quit ended the second start with status $exit_status, not 0"
grep -q '\[notice\] no-tray' "$seen_file" && fail "the second start told of the tray again"
grep -q "string \"$notice_title\"" "$seen_file" && fail "the second start showed the notice again"

# ---- Quit with nothing running ------------------------------------------------------------------

starts=$(grep -c '\[start\]' "$data_dir/quillan.log")
launch_action quit
((launch_status == 0)) || fail "a Quit launch with nothing running ended with status $launch_status"
(($(grep -c '\[start\]' "$data_dir/quillan.log") == starts)) ||
  fail "a Quit launch with nothing running started the program"
echo "PASS"
