#!/usr/bin/env bash
# Dictations that do not get through, in the real program, set up as e2e_dictation.sh:
#   - a take of silence: the service is never asked, nothing is pasted, the take's journal record
#     ends done with outcome "empty", and its session folder is gone (nothing in it to keep);
#   - the service answers 503 to every request: nothing is pasted, the take's journal record
#     ends failed with the service's fault, and its audio stays on disk (the session's sealed
#     segment and the parked copy of what was sent), each holding the whole speech;
#   - the program is killed (SIGKILL) in the middle of a take: the audio spoken until then is on
#     disk in the session's open segment, and the next start lists that session as one left by
#     an earlier run.
# Usage: e2e_dictation_failures.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."

start_dictation

# ---- A take of silence ---------------------------------------------------------------------------

# Two seconds of the microphone hearing nothing: the player returns once they have been heard.
sox -n -r 48000 -c 1 "$work/silence.wav" trim 0 2
xdotool key alt+space
await_capture 1
speak "$work/silence.wav"
xdotool key alt+space
await_line '^\[transcribe\] no sound above the noise floor'
await_record "$take_id" done empty
await_record_session "$take_id"
await_session_gone "$session"
(($(gemini_requests) == 0)) || fail "the silent take was sent to the service"
[[ -z $(record_field "$take_id" audioFile) ]] ||
  fail "audio of the silent take was parked: $(cat "$(record_file "$take_id")")"
[[ ! -e $data_dir/pipeline/$take_id.audio ]] || fail "the silent take's audio was parked"
echo "silent take $take_id: not sent, its session gone"

# ---- The service refuses every request -----------------------------------------------------------

set_gemini_answer "503"
xdotool key alt+space
await_capture 2
speak "$work/spoken.wav"
xdotool key alt+space
await_record "$take_id" failed
[[ $(record_field "$take_id" lastFault) == upstream_unavailable ]] ||
  fail "the record's fault is not upstream_unavailable: $(cat "$(record_file "$take_id")")"
(($(gemini_requests) >= 1)) || fail "the service was never asked"
await_record_session "$take_id"
folder=$(session_folder "$session")
# The take is settled on disk: its one segment sealed and journalled, its folder kept.
until grep -qs '"index":0' "$folder/journal.jsonl"; do
  ((deadline > SECONDS)) || fail "the failed take's segment was never journalled: $(ls -l "$folder" 2>&1)"
  sleep 0.1
done
[[ -s $folder/000000.seg ]] || fail "the failed take's segment is not on disk: $(ls -l "$folder" 2>&1)"
decode_webm "$folder/000000.seg" "$work/kept-segment.wav"
holds_speech "$spoken_ms" "the failed take's segment"
echo "kept after 503: the session's segment, $speech_ms ms of speech ($spoken_ms ms spoken)"
# What the service was sent is parked beside the record, as the base64 text it went out as.
parked=$data_dir/pipeline/$take_id.audio
[[ $(record_field "$take_id" audioFile) == "$take_id.audio" ]] ||
  fail "the record names no parked audio: $(cat "$(record_file "$take_id")")"
base64 -d "$parked" >"$work/kept-parked.webm" || fail "the parked audio is not base64"
decode_webm "$work/kept-parked.webm" "$work/kept-parked.wav"
holds_speech "$spoken_ms" "the parked audio"
echo "kept after 503: the parked copy, $speech_ms ms of speech"
grep -q ' TEXT ' "$target_file" && fail "something was pasted: $(grep ' TEXT ' "$target_file")"

# ---- The program is killed in the middle of a take ------------------------------------------------

set_gemini_answer "200 Dictation number {n} arrived."
dictate_until_killed 3

decode_webm "$part" "$work/killed.wav"
holds_speech "$spoken_ms" "the killed take's open segment"
echo "kept after SIGKILL: $speech_ms ms of speech in $(basename "$part")"

# The next start lists the session the killed run left.
: >"$seen_file"
start_program
await_line "^\\[segments\\] session $killed_session from an earlier run: "
echo "listed at the next start: $matched"
echo "PASS"
