#!/usr/bin/env bash
# The shortcut test mode in the real program, driven by the keyboard only, under a private X
# server managed by openbox, with a private PulseAudio. A press of a grabbed shortcut takes the
# keyboard focus from the window until its key is up, as it does on a desktop; neither the
# welcome flow's shortcut check nor a shortcut capture in Settings may take that for the user
# leaving the window:
#   - the welcome flow's check: Alt+Space, then Alt+R held and released, tick both rows, and the
#     release of Alt+R reaches no one (test mode outlasts the key);
#   - Settings, capturing the toggle shortcut: Alt+R is heard as push-to-talk's and the capture
#     goes on through the grab's loss of focus; Alt+Space, the toggle's own, ends it with no
#     change and starts no take; taken up again, the capture takes Ctrl+Alt+K, which Save stores;
#   - then a push-to-talk press and release are the first shortcut events the overlay hears:
#     nothing pressed during the checks recorded.
# Usage: e2e_shortcut_test_mode.sh <quillan-deruz> <outside server>
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

keys() {
  xdotool key --delay 60 "$@"
}

# The line number in the harness's output of the first line holding $1, or nothing.
line_of() {
  grep -n -m1 -F -- "$1" "$seen_file" | cut -d: -f1
}

start_pulse
start_xvfb
start_openbox
start_outside_server
# The relay answers on loopback: no key is needed, and nothing leaves this computer.
export QUILLAN_GEMINI_URL=${outside_url%/} QUILLAN_PROXY_URL=${outside_url%/}
# Signed in, so that the launch goes past the sign-in panel to the welcome flow.
write_signed_in_session e2e-shortcut-test-mode

start_program
await_line 'main window is listening'
main_window=$(xdotool search --name '^Quillan-Deruz$' | head -n 1)
[[ -n $main_window ]] || fail "the main window was not found"
await_active_window "$main_window"

# ---- The welcome flow's shortcut check ------------------------------------------------------------

# The flow's first control skips it; Next follows and shows the check (with the relay, the
# second of three screens).
keys Tab Return
await_line 'shortcut check started'
xdotool key alt+space
await_line 'shortcut check heard the toggle shortcut'
# Push-to-talk last, held down until its row has ticked: test mode must outlast the key.
xdotool keydown alt+r
await_line 'shortcut check heard the ptt shortcut'
xdotool keyup r keyup alt
# Next to the last screen, whose button ends the flow.
keys Return Return
echo "the welcome flow's check heard both shortcuts"

# ---- A shortcut capture in Settings --------------------------------------------------------------

# The gear is the page's first control. Settings opens on its Close button; backwards from it:
# Save, the updates button, the automatic-updates switch, "Send a test alert", "Open Recovery
# Center", the far side's switch (enabled once the sound server said it can record the output),
# "Copy diagnostics", "Reset dismissed apps", "Send a test notification", "Check now", the
# call-offer switch, the start-up switch, push-to-talk's Change, toggle's Change.
keys Tab Return
await_line 'Settings opened'
await_line 'Settings: system audio can be recorded: true'
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab \
  shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Return
await_line 'shortcut capture for toggle started'

# Push-to-talk's shortcut is heard as such, and the capture goes on through its grab.
keys alt+r
await_line 'shortcut capture for toggle heard the ptt shortcut'
# The toggle's own shortcut ends the capture with no change, and starts no take.
keys alt+space
await_line 'shortcut capture for toggle heard the toggle shortcut'
await_line 'shortcut capture for toggle ended'
heard=$(line_of 'shortcut capture for toggle heard the toggle shortcut')
ended=$(line_of 'shortcut capture for toggle ended')
((ended > heard)) || fail "the capture ended before the toggle's own shortcut was pressed"

# Change (the focus stayed on it) captures again, and Ctrl+Alt+K is taken. Forwards to Save: the
# toggle's new Reset, push-to-talk's Change, the start-up switch, the call-offer switch, the three
# call buttons, "Copy diagnostics", the far side's switch, "Open Recovery Center", the test alert,
# the automatic-updates switch, the updates button.
keys Return
await_count 'shortcut capture for toggle started' 2
keys ctrl+alt+k
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Return
while ! { [[ -f $settings_file ]] && grep -qF '"hotkeyToggle": "Control+Alt+KeyK"' "$settings_file"; }; do
  ((deadline > SECONDS)) || fail "settings.json never held the new toggle: $(cat "$settings_file" 2>&1)"
  pump_harness
done
grep -qF '"hotkeyPtt": "Alt+KeyR"' "$settings_file" || fail "push-to-talk changed: $(cat "$settings_file")"
echo "the capture went on through push-to-talk's grab and took Ctrl+Alt+K"

# ---- Nothing of the checks recorded --------------------------------------------------------------

# Settings closed with its Save, so test mode is off: push-to-talk records. Shortcut events reach
# the overlay in the order of the presses, so a take or a release let through above would be
# heard before this press.
xdotool keydown alt+r
await_line 'overlay received hotkey-ptt-start'
await_capture 1
xdotool keyup r keyup alt
await_line 'overlay received hotkey-ptt-stop'
for event in hotkey-recording-toggle hotkey-ptt-start hotkey-ptt-stop; do
  count=$(count_lines "overlay received $event")
  want=1
  [[ $event == hotkey-recording-toggle ]] && want=0
  ((count == want)) || fail "the overlay heard $event $count times, not $want"
done
ptt_start=$(line_of 'overlay received hotkey-ptt-start')
((ptt_start > ended)) || fail "push-to-talk started during the capture"
echo "PASS"
