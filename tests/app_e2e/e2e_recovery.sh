#!/usr/bin/env bash
# Nothing spoken is lost, in the real program, set up as e2e_dictation.sh and signed in (so that
# the main window runs its whole launch), under a tray watcher:
#   - a take while the service answers 503 is held: its journal record failed, its session held
#     in the pending register and listed by the main window's held-recordings strip; once the
#     service answers again, the strip's "Check now" (pressed with the keyboard) turns it into a
#     note, the session goes and the strip is empty;
#   - the program killed with SIGKILL during a take and started again: the start-up sweep sends
#     that take's spoken audio and delivers it as a note, and its session goes;
#   - a take the service refuses (400), then the tray's "Recovery Center": the panel lists the
#     take, and its Discard (keyboard) removes the take's journal record, parked audio and
#     session folder, while the notes stay.
# Usage: e2e_recovery.sh <quillan-deruz> <outside server> <text target> <tray watcher>
target_bin=$(realpath "$3")
watcher_bin=$(realpath "$4")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"
program=$harness_bin
command -v jq >/dev/null || fail "jq is not installed"
notes_file=$data_dir/notes.json
open_recovery=$work/open-recovery-center

make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."

# The program under the tray watcher (its arguments first); waits until the overlay listens for
# the shortcuts and the main window for its events; sets program_pid.
start_watched() {
  harness_bin=$watcher_bin
  start_harness "$@" -- "$program"
  harness_bin=$program
  await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
  await_line 'overlay is listening for the shortcuts'
  await_line 'main window is listening'
  local session
  session=$(ps -o sid= -p "$harness_pid" | tr -d ' ')
  program_pid=$(pgrep -s "$session" -x "$(basename "$program")" | head -n1 || true)
  [[ -n $program_pid ]] || fail "the program's process was not found"
}

# A whole take of the spoken recording, number $1 of this run, into the text target; sets
# take_id.
dictate() {
  xdotool windowactivate "$target_window" 2>/dev/null || true
  await_active_window "$target_window"
  xdotool key alt+space
  await_capture "$1"
  speak "$work/spoken.wav"
  xdotool key alt+space
}

# Waits until the last line the main window logged about what is held says exactly $1 (as
# await_held): nothing of it is being retried any more.
await_held_last() {
  while ! grep -F 'held recordings: ' "$seen_file" | tail -n 1 | grep -qE -- "held recordings: $1\$"; do
    await_new_line
  done
}

# Waits until the main window has logged $2 times (default once) that what is held is exactly
# $1 (an extended regular expression: "none", or "<session> \\(<kind>\\)").
await_held() {
  local pattern="held recordings: $1\$"
  while (($(grep -cE -- "$pattern" "$seen_file" || true) < ${2:-1})); do await_new_line; done
}

# Waits for the note of recording $1; sets note_request, the number of the fake's request whose
# answer it holds, which must be a transcription request (one carrying audio) after request $2.
await_note_of() {
  local text
  while text=$(note_text_of "$1") && [[ -z $text ]]; do
    ((deadline > SECONDS)) || fail "no note of recording $1 in notes.json: $(cat "$notes_file" 2>&1)"
    pump_harness
  done
  [[ $text =~ ^Dictation\ number\ ([0-9]+)\ arrived\.$ ]] || fail "the note of $1 reads: $text"
  note_request=${BASH_REMATCH[1]}
  ((note_request > $2)) || fail "the note of $1 holds the answer to request $note_request, not one after $2"
  grep -qE "^GEMINI $note_request 200 .* audio_b64=[1-9]" "$work/outside.log" ||
    fail "request $note_request carried no audio: $(grep "^GEMINI $note_request " "$work/outside.log")"
}


start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
write_session
start_watched
start_target

# ---- Held while the service is away, finished by "Check now" -------------------------------------

set_gemini_answer "503"
dictate 1
held_take=$take_id
await_record "$held_take" failed
[[ $(record_field "$held_take" lastFault) == upstream_unavailable ]] ||
  fail "the record's fault is not upstream_unavailable: $(cat "$(record_file "$held_take")")"
await_record_session "$held_take"
held_session=$session
await_line "^\[pending\] holding $held_session \(error\)"
# The main window read the register: the strip lists the take.
await_held "$held_session \\(error\\)"
echo "held after 503: session $held_session, listed in the strip"

# The main window comes up; this first start shows the welcome flow, whose first control,
# "Skip setup", has the focus. The take is retried while the service still refuses (by the
# window's check when it gains the focus, or by the network watcher): it stays held, and once
# no retry runs any more, the service answers again.
failures=$(count_lines "[pending] $held_session still failing: ")
"$program" --show >"$work/show.out" 2>&1 || fail "the --show launch failed: $(cat "$work/show.out")"
await_main_window_active
xdotool key Return
await_count "[pending] $held_session still failing: " $((failures + 1))
await_held_last "$held_session \\(error\\)"
[[ -d $(session_folder "$held_session") ]] || fail "the held take's session went while it was held"

# "Check now" (the page's third control: Settings, Log out, then the strip's button) while the
# service still refuses: the page finds the network up, and the take stays held. The page says
# it retries the take now, or, when an automatic retry of it is already running (the network
# watcher's), that the service is reachable; which one the test cannot choose (the unit tests
# of the strip and of recheck_network hold both). Pressed once the service answers again, an
# automatic retry could deliver the take first and take the button away.
failures=$(count_lines "[pending] $held_session still failing: ")
xdotool key --delay 80 Tab Tab Tab Return
await_line '\[quillan\] check now: Connected — (retrying your saved recordings now|Quillan.s transcription service is reachable)\.$'
await_count "[pending] $held_session still failing: " $((failures + 1))
await_held_last "$held_session \\(error\\)"

# The service answers again; the window's check when it next gains the focus delivers the take.
set_gemini_answer "200 Dictation number {n} arrived."
before=$(gemini_requests)
xdotool windowactivate "$target_window" 2>/dev/null || true
await_active_window "$target_window"
"$program" --show >"$work/show.out" 2>&1 || fail "the --show launch failed: $(cat "$work/show.out")"
await_main_window_active
await_line "^\[pending\] $held_session transcribed into note [^ ]+$"
await_note_of "$held_take" "$before"
await_session_gone "$held_session"
await_record "$held_take" done note
await_held none
echo "Check now found the network up; delivered once the service answered: $matched; the strip is empty"

# ---- Killed during a take, delivered by the start-up sweep ----------------------------------------

dictate_until_killed_in_target() {
  xdotool windowactivate "$target_window" 2>/dev/null || true
  await_active_window "$target_window"
  dictate_until_killed "$1"
}
dictate_until_killed_in_target 2
echo "killed during take $killed_take (session $killed_session)"

before=$(gemini_requests)
: >"$seen_file"
rm -f "$open_recovery"
# This run clicks the tray's "Recovery Center" once the test asks for it.
start_watched --click "Recovery Center" --click-when "$open_recovery"
await_line "^\[segments\] offering orphan session $killed_session to the sweep"
await_session_gone "$killed_session"
await_note_of "$killed_take" "$before"
swept_text="Dictation number $note_request arrived."
await_record "$killed_take" done note
request_audio "$note_request" "$work/swept.wav"
holds_speech "$spoken_ms" "the audio the sweep sent"
echo "swept at the next start: $speech_ms ms of speech ($spoken_ms ms spoken) delivered as a note"

# ---- The Recovery Center from the tray: a refused take, discarded -----------------------------------

set_gemini_answer "400"
dictate 1
failed_take=$take_id
await_record "$failed_take" failed
await_record_session "$failed_take"
failed_session=$session
parked=$data_dir/pipeline/$failed_take.audio
[[ -f $parked ]] || fail "the refused take parked no audio"
await_line "^\[pending\] holding $failed_session \(error\)"
await_held "$failed_session \\(error\\)"

touch "$open_recovery"
await_line '^WATCHER clicked Recovery Center$'
await_main_window_active
await_line 'Recovery Center lists [0-9]+ recording\(s\)'
# The take is the newest row. Tab and Shift+Tab cycle inside the panel: whether the focus is on
# the panel's first control (its close button) or not in the panel yet, Shift+Tab reaches the
# last one (Close), and Tab from there the first again; then come the row's "Transcribe the
# saved audio" and its Discard. The confirmation takes the focus on its Cancel, and the
# confirming Discard is next.
xdotool key --delay 120 shift+Tab Tab Tab Tab Return Tab Return
while [[ -e $(record_file "$failed_take") || -e $parked || -e $(session_folder "$failed_session") ]]; do
  ((deadline > SECONDS)) || fail "the discard left files: $(ls "$data_dir/pipeline" "$(session_folder "$failed_session")" 2>&1)"
  pump_harness
done
await_held none
notes_hold "$swept_text" || fail "the discard took a note with it"
echo "Recovery Center: the refused take $failed_take discarded, record, parked audio and session gone"
echo "PASS"
