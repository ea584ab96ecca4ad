#!/usr/bin/env bash
# The real program's shortcuts: Alt+Space sent through XTest reaches the overlay's page as
# "hotkey-recording-toggle"; holding Alt+R gives one "hotkey-ptt-start" (auto-repeat is no
# press) and its release one "hotkey-ptt-stop".
# Usage: e2e_hotkeys.sh <quillan-deruz> <outside server>
source "$(dirname "$0")/../e2e/lib.sh"
command -v xdotool >/dev/null || fail "xdotool is not installed"
export QUILLAN_WEB_CONSOLE=1

start_xvfb
start_harness
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[shell\] window "overlay" loaded quillan://localhost/overlay\.html$'
grep -q 'failed to register' "$seen_file" && fail "a shortcut was not registered"
# A press before the page has subscribed would be lost, not late.
await_line 'overlay is listening for the shortcuts'

xdotool key alt+space
await_line 'overlay received hotkey-recording-toggle'

xdotool keydown alt+r
await_line 'overlay received hotkey-ptt-start'
# Held long enough for the server's auto-repeat to start (it begins after 660 ms).
sleep 1
xdotool keyup r keyup alt
await_line 'overlay received hotkey-ptt-stop'
starts=$(grep -c 'overlay received hotkey-ptt-start' "$seen_file")
((starts == 1)) || fail "push-to-talk started $starts times"
echo "PASS"
