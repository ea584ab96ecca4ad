#!/usr/bin/env bash
# Nothing spoken is lost when the service fails part of a take, in the real program, set up as
# e2e_dictation_long.sh and signed in (so that the main window runs its whole launch):
#   - at start-up, two session folders eight days old: the one whose take was never delivered is
#     recovered by the sweep into a note, the one whose take was delivered is tidied away;
#   - a take of two segments whose first is answered and whose second meets the service's quota
#     (429): nothing is pasted and nothing of its audio goes; the take is held with the quota
#     fault and its first text; once the service answers again, the Recovery Center's Retry
#     (keyboard) delivers both texts as its note, and only then does its folder go;
#   - the same take while the service answers 503 for three minutes, with nobody touching
#     anything: it is never delivered with a segment missing; once the service answers, the
#     watcher alone delivers both texts;
#   - a take held for the network between two probes of the watcher: it is delivered within 30 s
#     of the service answering again.
# Usage: e2e_held_takes.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"
program=$harness_bin
command -v jq >/dev/null || fail "jq is not installed"

SEGMENT_MS=30000
OUTAGE_SECS=180
make_speech "$work/long.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog." 9
((spoken_ms > SEGMENT_MS + 3000)) || fail "the long speech lasts only $spoken_ms ms"
make_speech "$work/short.wav" "Quillan keeps this take until the service is back."

# A session folder and its journal record as an earlier run left them, both $3 days old; $4 is
# the record's stage ("failed" or "done").
lay_out_old_take() {
  local session=$1 take=$2 days=$3 stage=$4 folder started
  folder=$(session_folder "$session")
  started=$(date -u -d "$days days ago" +%Y-%m-%dT%H:%M:%S+00:00)
  mkdir -p "$folder" "$data_dir/pipeline"
  printf '{"sessionId":"%s","source":"overlay","mimeType":"audio/webm;codecs=opus","startedAt":"%s","noteId":null,"recordingId":"%s"}' \
    "$session" "$started" "$take" >"$folder/session.json"
  head -c 6000 /dev/urandom >"$folder/000000.seg"
  printf '{"index":0,"bytes":6000,"durationMs":4000,"text":null,"speechMs":3000}\n' >"$folder/journal.jsonl"
  jq -n --arg id "$take" --arg started "$started" --arg stage "$stage" --arg session "$session" '{
    recordingId: $id, startedAt: $started, durationMs: null, source: "overlay", stage: $stage,
    attempts: 1, lastFault: (if $stage == "failed" then "upstream_unavailable" else null end),
    modelUsed: null, noteId: (if $stage == "done" then "note-of-old-take" else null end),
    sessionId: $session, audioFile: null, mimeType: "audio/webm;codecs=opus", pendingText: null,
    reportedOutcome: null, outcome: (if $stage == "done" then "note" else "failed:upstream_unavailable" end),
    updatedAt: $started}' >"$data_dir/pipeline/$take.json"
  touch -d "$days days ago" "$folder"
}

# Starts the next take with Alt+Space in the target; sets take_id.
start_take() {
  xdotool windowactivate "$target_window" 2>/dev/null || true
  await_active_window "$target_window"
  xdotool key alt+space
  takes=$((takes + 1))
  await_capture "$takes"
}

# A take of the long speech whose first segment the service answers with $1 and every later
# request with $2; waits until the take is held and sets held_take, held_session and first_request
# (the number of the request that carried the first segment).
held_long_take() {
  local first=$1 later=$2 before
  before=$(gemini_requests)
  set_gemini_answer "$first"
  start_take
  held_take=$take_id
  speak "$work/long.wav" &
  local speaker=$!
  await_gemini_requests $((before + 1))
  first_request=$((before + 1))
  set_gemini_answer "$later"
  wait "$speaker"
  xdotool key alt+space
  await_record "$held_take" failed
  await_record_session "$held_take"
  held_session=$session
  await_line "^\\[pending\\] holding $held_session \\(error\\)"
}

# Fails unless the held take kept all its audio and its first segment's text, and delivered
# nothing.
still_whole() {
  local folder
  folder=$(session_folder "$held_session")
  [[ -s $folder/000000.seg && -s $folder/000001.seg ]] ||
    fail "the held take lost audio: $(ls -l "$folder" 2>&1)"
  grep -q '"index":0,.*"text":"Part '"$first_request"' of the long take\."' "$folder/journal.jsonl" ||
    fail "the first segment's text is not journalled: $(cat "$folder/journal.jsonl")"
  [[ -z $(note_text_of "$held_take") ]] || fail "a note was made of part of the take: $(note_text_of "$held_take")"
  grep -q "TEXT Part $first_request " "$target_file" && fail "part of the take was pasted: $(cat "$target_file")"
  return 0
}

# Waits for the note of the held take and checks that it holds both segments' texts, the first
# answered before the fault.
await_whole_note() {
  local text
  while text=$(note_text_of "$held_take") && [[ -z $text ]]; do
    ((deadline > SECONDS)) || fail "no note of $held_take: $(cat "$data_dir/notes.json" 2>&1)"
    pump_harness
  done
  [[ $text =~ ^Part\ $first_request\ of\ the\ long\ take\.\ Part\ [0-9]+\ of\ the\ long\ take\.$ ]] ||
    fail "the note of $held_take reads: $text"
  await_session_gone "$held_session"
  await_record "$held_take" done note
  echo "delivered whole: $text"
}

OLD_HELD_SESSION=0b1d2c3e-4f50-4a61-8b72-93a4b5c6d7e8
OLD_HELD_TAKE=1c2e3d4f-5061-4b72-8c83-a4b5c6d7e8f9
OLD_DONE_SESSION=2d3f4e50-6172-4c83-9d94-b5c6d7e8f90a
OLD_DONE_TAKE=3e405f61-7283-4d94-8ea5-c6d7e8f90a1b

start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
write_session
lay_out_old_take "$OLD_HELD_SESSION" "$OLD_HELD_TAKE" 8 failed
lay_out_old_take "$OLD_DONE_SESSION" "$OLD_DONE_TAKE" 8 done
start_program
start_target
takes=0

# ---- Week-old sessions at start-up -----------------------------------------------------------------

await_line '^\[segments\] garbage-collected 1 stale session\(s\)$'
[[ ! -e $(session_folder "$OLD_DONE_SESSION") ]] || fail "the delivered week-old session is still there"
await_line "^\\[segments\\] offering orphan session $OLD_HELD_SESSION to the sweep"
while [[ -z $(note_text_of "$OLD_HELD_TAKE") ]]; do
  ((deadline > SECONDS)) || fail "the undelivered week-old take was not recovered"
  pump_harness
done
await_session_gone "$OLD_HELD_SESSION"
echo "start-up: the undelivered week-old take became a note, the delivered one was tidied away"

# ---- Quota for the second segment, delivered by the Recovery Center's Retry --------------------------

held_long_take "200 Part {n} of the long take." "429"
[[ $(record_field "$held_take" lastFault) == quota_exceeded ]] ||
  fail "the take is not held with the quota fault: $(cat "$(record_file "$held_take")")"
still_whole
echo "quota: take $held_take held with its first text, all of its audio kept"

set_gemini_answer "200 Part {n} of the long take."
"$program" --show >"$work/show.out" 2>&1 || fail "the --show launch failed: $(cat "$work/show.out")"
await_main_window_active
# The first start shows the welcome flow, whose first control, "Skip setup", has the focus.
xdotool key Return
listed=$(count_lines 'Recovery Center lists ')
"$program" --recovery-center >"$work/rc.out" 2>&1 || fail "the --recovery-center launch failed"
await_count 'Recovery Center lists ' $((listed + 1))
# The held take is the newest row. Tab and Shift+Tab cycle inside the panel: Shift+Tab reaches
# its last control (Close), Tab its first (the close button), and the next Tab the row's Retry.
xdotool key --delay 150 shift+Tab Tab Tab Return
await_whole_note
echo "quota: the Recovery Center's Retry delivered both texts, then the folder went"

# ---- The service away for three minutes, nobody touching anything -------------------------------------

held_long_take "200 Part {n} of the long take." "503"
[[ $(record_field "$held_take" lastFault) == upstream_unavailable ]] ||
  fail "the take is not held as unavailable: $(cat "$(record_file "$held_take")")"
outage_ends=$((SECONDS + OUTAGE_SECS))
checked=0
while ((SECONDS < outage_ends)); do
  if ((SECONDS != checked)); then
    still_whole
    checked=$SECONDS
  fi
  pump_harness
done
(($(count_lines "[pending] $held_session still failing: ") >= 5)) ||
  fail "the watcher retried the take only $(count_lines "[pending] $held_session still failing: ") times"
set_gemini_answer "200 Part {n} of the long take."
echo "the service answers again after $OUTAGE_SECS s of 503"
await_whole_note
echo "503: the watcher alone delivered both texts"

# ---- Held for the network between two probes ---------------------------------------------------------

stop_fake_gemini
start_take
network_take=$take_id
speak "$work/short.wav"
xdotool key alt+space
await_record "$network_take" failed
await_record_session "$network_take"
network_session=$session
await_line "^\\[pending\\] holding $network_session \\(network\\): "
set_gemini_answer "200 Dictation number {n} arrived."
restart_fake_gemini
back=$SECONDS
await_line "^\\[pending\\] $network_session transcribed into note "
((SECONDS - back <= 30)) || fail "the held take was delivered $((SECONDS - back)) s after the service came back"
await_session_gone "$network_session"
echo "network: delivered $((SECONDS - back)) s after the service answered again"
echo "PASS"
