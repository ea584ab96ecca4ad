#!/usr/bin/env bash
# A take killed right after its paste, twenty times, in the real program, set up as
# e2e_dictation.sh and signed in (so that every start runs the start-up sweep over what the run
# before left): each take's text is pasted into the target, the program is killed with SIGKILL
# the moment the text has arrived, and started again. Every take is delivered exactly once: the
# target holds each answer once, in order, and no note is ever made of any of them.
# Usage: e2e_paste_kill.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"
command -v jq >/dev/null || fail "jq is not installed"

ROUNDS=20
make_speech "$work/spoken.wav" "Quillan takes dictation."

# The program, its main window's launch included: the sweep over the last run's sessions has
# been asked for once the window listens.
start_signed_in() {
  : >"$seen_file"
  start_program
  await_line 'main window is listening'
}

# Waits until this start's sweep has settled the session $1 the killed run left: passed over as
# possibly pasted, or removed as delivered. Never sent again.
await_settled() {
  await_line "^\\[segments\\] (passing over session $1: its text was being pasted|removing orphan session $1 \\(already delivered\\))"
}

start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
write_session
start_signed_in
start_target

field=
for round in $(seq 1 "$ROUNDS"); do
  xdotool windowactivate "$target_window" 2>/dev/null || true
  await_active_window "$target_window"
  xdotool key alt+space
  await_capture 1
  speak "$work/spoken.wav"
  xdotool key alt+space
  field+="Dictation number $round arrived."
  await_target_line "^[0-9.]+ TEXT ${field//./\\.}\$"
  kill -KILL "$program_pid"
  await_exit
  await_record_session "$take_id"
  killed=$session
  echo "round $round: take $take_id pasted, the program killed at once ($(record_field "$take_id" stage))"
  start_signed_in
  await_settled "$killed"
done

# Nothing of it came back: no note, no second paste, no request after the last take's.
(($(gemini_requests) == ROUNDS)) || fail "$(gemini_requests) transcription requests for $ROUNDS takes"
notes=0
[[ -f $data_dir/notes.json ]] && notes=$(jq length "$data_dir/notes.json")
((notes == 0)) || fail "$notes note(s) made of takes already pasted: $(cat "$data_dir/notes.json")"
last=$(grep ' TEXT ' "$target_file" | tail -n 1)
[[ $last == *" TEXT $field" ]] || fail "the target holds: $last"
echo "PASS"
