#!/usr/bin/env bash
# Dictation into a terminal and into another application's text field, in the real program, set
# up as e2e_dictation.sh, with text of the user's own on the clipboard (offered by xclip, as
# another application would):
#   - a take into an xterm running `cat > file`: the text reaches cat (the file holds the line
#     once Return is pressed), the take's journal record ends done with outcome "inserted", and
#     the clipboard offers the user's text again;
#   - then a take into a GTK text field: pasted there as before, and the clipboard again offers
#     the user's text.
# Usage: e2e_dictation_terminal.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

for tool in xterm xclip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

make_speech "$work/spoken.wav" "Quillan takes dictation into a terminal."

start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
start_program

# What the user had copied before dictating, served by xclip until someone takes the clipboard.
user_copy="what the user had copied"
printf '%s' "$user_copy" | setsid xclip -quiet -selection clipboard -i >"$work/xclip.log" 2>&1 &
groups+=("$!")

clipboard_text() {
  timeout 5 xclip -selection clipboard -o 2>/dev/null || true
}

await_clipboard() {
  while [[ $(clipboard_text) != "$1" ]]; do
    ((deadline > SECONDS)) || fail "the clipboard holds '$(clipboard_text)', not '$1'"
    pump_harness
  done
}
await_clipboard "$user_copy"

# The class of the window the window manager says is active.
active_class() {
  xprop -id "$(active_window)" WM_CLASS 2>/dev/null || true
}

# One toggle take of the spoken recording into the window in front, pasted there.
takes=0
dictate_toggle() {
  takes=$((takes + 1))
  xdotool key alt+space
  await_capture "$takes"
  speak "$work/spoken.wav"
  xdotool key alt+space
  await_record "$take_id" done inserted
}

# ---- An xterm running cat ------------------------------------------------------------------------

terminal_file=$work/terminal.txt
LC_ALL=C.UTF-8 setsid xterm -title "Dictation terminal" -e sh -c 'exec cat >"$1"' sh \
  "$terminal_file" >"$work/xterm.log" 2>&1 &
groups+=("$!")
while [[ $(active_class) != *'"XTerm"'* || ! -e $terminal_file ]]; do
  ((deadline > SECONDS)) || fail "the xterm never came to the front (active: $(active_class))"
  pump_harness
done

dictate_toggle
# cat reads the terminal a line at a time: the line ends as the user ends it.
xdotool key Return
while [[ $(cat "$terminal_file") != "Dictation number 1 arrived." ]]; do
  ((deadline > SECONDS)) ||
    fail "the terminal's file holds '$(od -c "$terminal_file" | head -n 3)', not the dictation"
  pump_harness
done
await_clipboard "$user_copy"
echo "terminal take $take_id pasted, the user's clipboard back"

# ---- A GTK text field ----------------------------------------------------------------------------

start_target
dictate_toggle
await_target_line '^[0-9.]+ TEXT Dictation number 2 arrived\.$'
await_clipboard "$user_copy"
echo "text field take $take_id pasted, the user's clipboard back"

echo "PASS"
