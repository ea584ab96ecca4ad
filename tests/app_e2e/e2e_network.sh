#!/usr/bin/env bash
# The network watcher in the real program, set up as e2e_dictation.sh, with the connectivity
# check on a loopback server of its own (so the internet counts as up) and the fake Gemini
# stopped before the first take:
#   - while the user speaks, the pre-recording check's warning that the service is not
#     responding is posted before the take ends;
#   - the take cannot be transcribed: nothing is pasted, it is held for the network and its
#     session stays on disk;
#   - the fake Gemini comes back at the same address: with nobody touching the program, the
#     watcher finds the service again ("back online", a line only the watcher writes), runs the
#     back-online pass and the held take becomes a note, its session deleted, and the user is
#     told.
# Usage: e2e_network.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

# A second outside server answering every request: the connectivity check. Sets
# connectivity_url.
start_connectivity_check() {
  local fifo=$work/connectivity.fifo line
  mkfifo "$fifo"
  setsid "$outside_bin" "$work/connectivity.log" >"$fifo" 2>>"$work/outside.err" &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the connectivity check did not start"
  [[ $line =~ ^LISTENING\ ([0-9]+)$ ]] || fail "the connectivity check said: $line"
  connectivity_url=http://127.0.0.1:${BASH_REMATCH[1]}/generate_204
}

make_speech "$work/spoken.wav" "Quillan keeps this take until the service is back."

start_pulse
start_xvfb
start_openbox
start_fake_gemini
start_connectivity_check
export QUILLAN_CONNECTIVITY_URLS=$connectivity_url
stop_fake_gemini
write_settings
start_program
start_target

# ---- The take while the service is away ----------------------------------------------------------

xdotool key alt+space
await_capture 1
# The warning arrives while the take still records: the take has not been stopped yet.
await_line "^\[net\] http://127\.0\.0\.1:$gemini_port/ unreachable: "
await_line "^\[notify\] Quillan Deruz — Quillan.s transcription service isn.t responding right now\. Your recording will be saved and processed automatically once it.s reachable\.$"
grep -q '^REQUEST GET /generate_204$' "$work/connectivity.log" ||
  fail "the connectivity check was not asked: $(cat "$work/connectivity.log" 2>&1)"
speak "$work/spoken.wav"
xdotool key alt+space
await_record "$take_id" failed
await_record_session "$take_id"
held_session=$session
await_line "^\[pending\] holding $held_session \(network\): "
[[ -d $(session_folder "$held_session") ]] || fail "the held take's session is gone"
grep -q ' TEXT ' "$target_file" && fail "something was pasted: $(grep ' TEXT ' "$target_file")"
(($(gemini_requests) == 0)) || fail "a stopped service got requests"
echo "held take $take_id (session $held_session) while the service was away"

# ---- The service comes back; nobody does anything ------------------------------------------------

set_gemini_answer "200 Dictation number {n} arrived."
restart_fake_gemini
await_line '^\[net\] now online$'
await_line '^\[net\] back online — retrying deferred recordings$'
await_line "^\[pending\] $held_session transcribed into note "
await_note "Dictation number 1 arrived."
await_session_gone "$held_session"
await_record "$take_id" done note
await_line '^\[notify\] Quillan Deruz — Back online — your saved recording has been transcribed\.$'
echo "the watcher delivered the held take into a note once the service was back"
