#!/usr/bin/env bash
# The real program's main window under a private X server, driven by the keyboard only:
#   - started for the login item (hidden), the tray's Show opens the window and its page renders:
#     the welcome flow on this first start with a fresh data folder, then, once skipped, the top
#     bar with its controls (photographed, and the pictures checked for them);
#   - a Gemini key typed into Settings and saved with Enter is checked against a fake Gemini on
#     loopback and lands in settings.json;
#   - a toggle shortcut captured in Settings is saved, and afterwards the old combination no
#     longer reaches the overlay while the new one starts a take: the overlay captures from the
#     private PulseAudio's microphone and the program's recording state is "recording" (the
#     main window's record button in its recording colour); the new combination ends the take;
#   - a second start with the same data folder opens no welcome flow.
# The pictures stay in $E2E_MAIN_WINDOW_SHOTS (by default "main-window-shots" beside the
# program) for a person to look at.
# Usage: e2e_main_window.sh <quillan-deruz> <outside server> <tray watcher>
watcher_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
# The microphone, its takes and their traces are the dictation tests'.
source "$(dirname "$0")/dictation_lib.sh"
data_dir=$XDG_DATA_HOME/com.vornik.quillan
settings_file=$data_dir/settings.json

for tool in xdotool xwininfo import convert od awk; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
export QUILLAN_WEB_CONSOLE=1

program=$harness_bin
shots=${E2E_MAIN_WINDOW_SHOTS:-$(dirname "$program")/main-window-shots}
rm -rf "$shots"
mkdir -p "$shots"

# The key typed into Settings; the fake Gemini accepts any key.
GEMINI_KEY=AIzaE2eMainWindowKey0123456789
# How long one look may take to appear once its cause is out.
LOOK_SECONDS=20

# ---- The window and its pictures ----------------------------------------------------------------

window_id() {
  xwininfo -name Quillan-Deruz 2>/dev/null | awk '/Window id:/ { print $4; exit }'
}

await_window_shown() {
  local until=$((SECONDS + LOOK_SECONDS))
  while ((SECONDS < until)); do
    if xwininfo -name Quillan-Deruz 2>/dev/null | grep -q 'Map State: IsViewable'; then
      return 0
    fi
    sleep 0.2
  done
  fail "the main window was not shown"
}

shoot() {
  import -window "$(window_id)" "$1" 2>/dev/null
}

# "width height" of a picture.
size_of() {
  convert "$1" -format '%w %h' info:
}

# The "r g b" of pixel ($2, $3).
pixel() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 rgb:- | od -An -v -tu1 | awk '{ print $1, $2, $3 }'
}

# How many pixels of the region ($2 x $3 at $4, $5) are dark (every channel below 150): drawn
# strokes or text on the light page.
dark_pixels() {
  convert "$1" -crop "$2x$3+$4+$5" -depth 8 rgb:- | od -An -v -tu1 -w3 |
    awk '$1 < 150 && $2 < 150 && $3 < 150 { n++ } END { print n + 0 }'
}

# How many pixels of a picture are in the accent colour (#FD5732: red well above green and blue).
accent_pixels() {
  convert "$1" -depth 8 rgb:- | od -An -v -tu1 -w3 |
    awk '$1 > 200 && $2 < 0.6 * $1 && $3 < 0.45 * $1 { n++ } END { print n + 0 }'
}

# How many pixels of a picture are in the recording colour (#F85BAE: red high, green low, blue
# well above the accent's).
recording_pixels() {
  convert "$1" -depth 8 rgb:- | od -An -v -tu1 -w3 |
    awk '$1 > 200 && $2 < 0.5 * $1 && $3 > 0.55 * $1 && $3 < 0.85 * $1 { n++ } END { print n + 0 }'
}

# The record button in its recording colour: the program's recording state is "recording".
button_recording() {
  (($(recording_pixels "$1") > 500))
}

# The record button in the accent colour again, and nothing in the recording colour.
button_idle() {
  (($(accent_pixels "$1") > 500 && $(recording_pixels "$1") < 100))
}

# A panel over the page: the backdrop dims the corners of the light page, and across the middle
# of the window runs the panel's white.
panel_shown() {
  local corner white
  corner=$(pixel "$1" 3 $(($2 - 3)))
  awk -v c="$corner" 'BEGIN { split(c, a, " "); exit !(a[1] < 200 && a[2] < 200 && a[3] < 200) }' || return 1
  white=$(convert "$1" -crop "$3x1+0+$(($2 / 2))" -depth 8 rgb:- | od -An -v -tu1 -w3 |
    awk '$1 > 245 && $2 > 245 && $3 > 245 { n++ } END { print n + 0 }')
  ((white > 150))
}

# The page with nothing over it: the corners are the page's own light background and the top
# bar's gear is drawn (dark strokes at the top left) above the heading.
page_bare() {
  local corner width=$3
  corner=$(pixel "$1" 3 $(($2 - 3)))
  awk -v c="$corner" 'BEGIN { split(c, a, " "); exit !(a[1] > 240 && a[2] > 240 && a[3] > 240) }' || return 1
  (($(dark_pixels "$1" 40 40 18 12) > 20)) || return 1
  # The heading, centred below the top bar.
  (($(dark_pixels "$1" 320 50 $((width / 2 - 160)) 60) > 200))
}

# Takes pictures as $1 until the check $2 holds for one (or the time runs out).
await_look() {
  local name=$1 check=$2 until=$((SECONDS + LOOK_SECONDS)) file size
  file=$shots/$name.png
  while ((SECONDS < until)); do
    if shoot "$file"; then
      size=$(size_of "$file")
      if "$check" "$file" "${size#* }" "${size% *}"; then return 0; fi
    fi
    sleep 0.3
  done
  fail "the main window never showed $name (last picture: $file)"
}

# ---- Files and presses -------------------------------------------------------------------------

# Waits until settings.json holds the JSON text $1.
await_setting() {
  local wanted=$1 until=$((SECONDS + LOOK_SECONDS))
  while ((SECONDS < until)); do
    if [[ -f $settings_file ]] && grep -qF -- "$wanted" "$settings_file"; then return 0; fi
    sleep 0.2
  done
  fail "settings.json never held $wanted: $(cat "$settings_file" 2>/dev/null)"
}

keys() {
  xdotool key --delay 60 "$@"
}

# Ends the running program the way a session ends it and waits for its exit.
stop_program() {
  kill -TERM "$program_pid" 2>/dev/null || fail "the program was not running"
  await_exit
}

# ---- First start ----------------------------------------------------------------------------------

start_pulse
start_xvfb
start_outside_server
# The key check and the relay go to the outside server, so nothing leaves this computer.
export QUILLAN_GEMINI_URL=${outside_url%/} QUILLAN_PROXY_URL=${outside_url%/}
# Signed in, as a remembered earlier sign-in leaves it, so that the launch goes past the sign-in
# panel (the sign-in itself has its own test, e2e_sign_in.sh).
write_signed_in_session e2e-main-window

harness_bin=$watcher_bin
start_harness --click Show -- "$program" --autostart
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
await_line 'overlay is listening for the shortcuts'
await_line 'main window is listening'
# The tray library complains this way when its item could not reach the session bus; the
# watcher then never sees the item, and there is no Show to click.
await_line "^WATCHER clicked Show$|g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION"
[[ $matched == "WATCHER clicked Show" ]] || fail "the tray's item did not reach the session bus: $matched"
await_window_shown
# The program runs in the session of the harness's group (the watcher started it).
session=$(ps -o sid= -p "$harness_pid" | tr -d ' ')
program_pid=$(pgrep -s "$session" -x "$(basename "$program")" | head -n1 || true)
[[ -n $program_pid ]] || fail "the program's process was not found"

# The first start with a fresh data folder shows the welcome flow.
await_look 1-first-start-welcome panel_shown
# Keyboard only from here on: the flow's first control is its "Skip setup" button.
keys Return
await_look 2-main-window page_bare
(($(accent_pixels "$shots/2-main-window.png") > 500)) || fail "the record button is not drawn"

# Settings: the gear is the page's first control; in the panel, Close, then the key link, then
# the key field. Enter in the key field saves.
keys Tab Return
await_look 3-settings panel_shown
keys Tab Tab
xdotool type --delay 40 "$GEMINI_KEY"
shoot "$shots/4-settings-key-typed.png"
keys Return
await_setting "\"geminiApiKey\": \"$GEMINI_KEY\""
await_line '\[settings\] Gemini key check: valid \(HTTP 200\)'
grep -q '^REQUEST GET /v1beta/models$' "$work/outside.log" || fail "the key was not checked: $(cat "$work/outside.log")"
grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
await_look 5-settings-saved page_bare

# The toggle shortcut: Settings again (focus went back to the gear), then backwards from Close:
# Save, the updates button, the automatic-updates switch, "Send a test alert", "Open Recovery
# Center", the far side's switch (enabled: PulseAudio has a playback device), "Copy
# diagnostics", "Reset dismissed apps", "Send a test notification", "Check now", the call-offer
# switch, the start-up switch, push-to-talk's Change, toggle's Change.
keys Return
await_look 6-settings-again panel_shown
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab \
  shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Return
keys ctrl+alt+k
# Forwards to Save: the toggle's new Reset, push-to-talk's Change, the start-up switch, the
# call-offer switch, the three call buttons, "Copy diagnostics", the far side's switch, "Open
# Recovery Center", the test alert, the automatic-updates switch, the updates button.
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab
shoot "$shots/7-shortcut-captured.png"
keys Return
await_setting '"hotkeyToggle": "Control+Alt+KeyK"'
grep -q '"hotkeyPtt": "Alt+KeyR"' "$settings_file" || fail "push-to-talk changed: $(cat "$settings_file")"
await_look 8-shortcut-saved page_bare

# The takes below hear two seconds of silence: a take of nothing ends the same way whatever
# service the settings name (it is sent nowhere, its journal record ends done and "empty").
sox -n -r 48000 -c 1 "$work/silence.wav" trim 0 2
takes=$(count_lines 'captures audio since')

# The new toggle starts a take: the overlay hears it and captures from the microphone, and the
# program's recording state is "recording", which the main window's record button shows. The
# same combination ends the take.
toggles=$(count_lines 'overlay received hotkey-recording-toggle')
keys ctrl+alt+k
await_count 'overlay received hotkey-recording-toggle' $((toggles + 1))
takes=$((takes + 1))
await_capture "$takes"
await_look 9-shortcut-take-recording button_recording
speak "$work/silence.wav"
keys ctrl+alt+k
await_count 'overlay received hotkey-recording-toggle' $((toggles + 2))
await_record "$take_id" "done" empty
await_look 10-shortcut-take-ended button_idle
echo "the new toggle shortcut started and ended take $take_id"

# The old toggle is free now: its press reaches no one. Push-to-talk held after it is the
# marker: presses of bound shortcuts are delivered in order, so a toggle event of the old press
# would have come first. Its take runs to its end before the program is stopped. (Unbound, the
# old press goes to the page, where its Space presses the gear that has the focus.)
toggles=$(count_lines 'overlay received hotkey-recording-toggle')
ptt_starts=$(count_lines 'overlay received hotkey-ptt-start')
keys alt+space
xdotool keydown alt+r
await_count 'overlay received hotkey-ptt-start' $((ptt_starts + 1))
(($(count_lines 'overlay received hotkey-recording-toggle') == toggles)) ||
  fail "the old toggle shortcut still starts a take"
takes=$((takes + 1))
await_capture "$takes"
speak "$work/silence.wav"
xdotool keyup r keyup alt
await_record "$take_id" "done" empty

stop_program
((exit_status == 0)) || fail "the program ended with status $exit_status, not 0"

# ---- Second start ----------------------------------------------------------------------------------

: >"$seen_file"
harness_bin=$program
start_harness
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
await_line 'main window is listening'
await_window_shown
# The page is drawn with nothing over it: no welcome flow (and no Settings, as the relay
# needs no key).
await_look 11-second-start page_bare
echo "PASS"
