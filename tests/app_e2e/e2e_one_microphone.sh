#!/usr/bin/env bash
# One microphone, in the real program set up as e2e_dictation.sh: the back end reads the
# microphone for every take and the web view opens no capture of its own.
#   - 30 takes in a row, toggle and push-to-talk mixed, each pasted and holding its speech whole;
#     afterwards the web processes hold no capture thread and no more threads than after the
#     first take, and between takes the program holds one stream at the sound server (its own
#     feed, paused);
#   - the same 30 takes with every core kept busy: none lost, none missed by the overlay;
#   - a silent source beside the microphone, and nothing of the program's on it: a take spoken
#     into the microphone is sent; a take of silence on the microphone is "No speech detected";
#   - the sound server killed in the middle of a take: the words said before are transcribed and
#     pasted, the user is told the microphone stopped (not that it is busy), and once the server
#     is back the next take records.
# Usage: e2e_one_microphone.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"
source "$(dirname "$0")/../../bench/process_tree.sh"

# A short phrase and a short silence after it: sixty takes must fit a busy CI machine's time. The
# stop's flush hands over what the microphone heard up to the key press, silence or not.
make_speech "$work/spoken.wav" "One microphone." 1 0.3

start_dictation

# The program's processes: the back end and its web and network processes.
web_processes() {
  local pid
  for pid in $(process_tree "$program_pid"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == WebKitWebProces* ]]; then echo "$pid"; fi
  done
}

# Threads of the web processes, in all.
web_threads() {
  local pid count=0
  for pid in $(web_processes); do
    count=$((count + $(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 | wc -l)))
  done
  echo "$count"
}

# The web processes' threads by name, a count each.
web_thread_names() {
  local pid
  for pid in $(web_processes); do
    cat /proc/"$pid"/task/*/comm 2>/dev/null
  done | sort | uniq -c
}

# Threads of the web processes that capture audio (GStreamer's capture elements name them).
capture_threads() {
  local pid
  for pid in $(web_processes); do
    cat /proc/"$pid"/task/*/comm 2>/dev/null
  done | grep -ciE 'capture|audiosrc|pulsesrc' || true
}

# The sound server's capture streams of the program's processes, one "<index> <process>
# <corked>" line each.
program_streams() {
  local pids
  pids=" $(process_tree "$program_pid" | tr '\n' ' ') "
  pactl list source-outputs 2>/dev/null | awk -v pids="$pids" '
    /^Source Output #/ { index_ = substr($3, 2); corked = ""; pid = "" }
    /^[[:space:]]*Corked:/ { corked = $2 }
    /application.process.id = / { gsub(/"/, "", $3); pid = $3 }
    /^[[:space:]]*$/ { if (pid != "" && index(pids, " " pid " ")) print index_, pid, corked; pid = "" }
    END { if (pid != "" && index(pids, " " pid " ")) print index_, pid, corked }'
}

# Between takes: exactly one stream of the program's, paused, and none of a web process.
expect_one_paused_feed() {
  local streams web
  # A take that just ended pauses its feed a moment later.
  while streams=$(program_streams) && [[ $(grep -c . <<<"$streams") != 1 || $streams != *" yes" ]]; do
    ((deadline > SECONDS)) || fail "between takes the program holds: ${streams:-no stream} ($1)"
    pump_harness
  done
  web=" $(web_processes | tr '\n' ' ') "
  [[ $web != *" $(awk '{ print $2 }' <<<"$streams") "* ]] ||
    fail "the web process holds a stream at the sound server ($1)"
}

# The fake service numbers its answers by request: the field gets the next one.
next_answer() {
  field+="Dictation number $(($(gemini_requests) + 1)) arrived."
}

takes_round() {
  local round=$1 count=$2 how started=$SECONDS
  for ((n = 1; n <= count; n++)); do
    how=toggle
    ((n % 2 == 0)) && how=ptt
    next_answer
    dictate_into_target "$how" "${field//./\\.}" >>"$work/takes-$round.log"
    if ((n == 1 && round == 1)); then
      settle_takes "${unsettled_takes[@]}"
      unsettled_takes=()
      threads_after_first=$(web_threads)
      web_thread_names >"$work/threads-after-first"
    fi
  done
  settle_takes "${unsettled_takes[@]}"
  unsettled_takes=()
  echo "round $round: $count takes pasted whole, in $((SECONDS - started)) s"
}

# ---- 30 takes in a row -----------------------------------------------------------------------

# Each take begins once the one before is pasted; the journal and the disk are checked at the end
# of each round.
settle_each_take=0
field=
takes_round 1 30
expect_one_paused_feed "after 30 takes"
(($(capture_threads) == 0)) || fail "the web processes hold capture threads: $(capture_threads)"
# The engine's own pools (GLib's workers, the script engine's collectors) start and end threads
# as they are needed: one more of them at this moment is no leak, so the count is awaited. A
# thread left behind by every take stays, and the wait fails naming it.
threads_now=$(web_threads)
while ((threads_now > threads_after_first)); do
  ((deadline > SECONDS)) || fail "the web processes hold $threads_now threads after 30 takes," \
    "$threads_after_first after the first:$(web_thread_names | diff "$work/threads-after-first" - | grep '^[<>]')"
  pump_harness
  threads_now=$(web_threads)
done
echo "after 30 takes: one paused feed, no capture thread, $threads_now threads ($threads_after_first after the first)"

# ---- The same with every core busy ---------------------------------------------------------------

burners=()
for ((core = 0; core < $(nproc); core++)); do
  setsid bash -c 'while :; do :; done' &
  burners+=("$!")
  groups+=("$!")
done
# Each take's audio is decoded and checked once the cores are free again.
check_speech_later=1
takes_round 2 30
kill "${burners[@]}" 2>/dev/null || true
check_unchecked_speech >>"$work/takes-2.log"
check_speech_later=0
echo "round 2: every take held its speech whole"
expect_one_paused_feed "after 30 takes on busy cores"
settle_each_take=1

# ---- Speech on the microphone alone --------------------------------------------------------------

# A second source that hears nothing; the user could move any stream of the web view onto it.
pactl load-module module-null-sink sink_name=quiet sink_properties=device.description=Quiet >/dev/null
pactl load-module module-remap-source source_name=quietmic master=quiet.monitor >/dev/null
for pid in $(web_processes); do
  pactl list source-outputs | grep -q "application.process.id = \"$pid\"" &&
    fail "a web process has a stream at the sound server"
done
next_answer
dictate_into_target toggle "${field//./\\.}" >/dev/null
echo "a take spoken into the microphone was sent and pasted"

sox -n -r 48000 -c 1 "$work/silence.wav" trim 0 2
requests=$(gemini_requests)
silent_notices=$(count_lines 'no sound above the noise floor')
takes=$((takes + 1))
xdotool key alt+space
await_capture "$takes"
speak "$work/silence.wav"
xdotool key alt+space
await_count 'no sound above the noise floor' $((silent_notices + 1))
await_record "$take_id" done empty
(($(gemini_requests) == requests)) || fail "the silent take was sent to the service"
echo "a take of silence on the microphone: not sent"

# ---- The sound server dies in the middle of a take ------------------------------------------------

stopped_notices=$(count_lines 'Your microphone stopped')
requests=$(gemini_requests)
takes=$((takes + 1))
xdotool key alt+space
await_capture "$takes"
stopped_take=$take_id
speak "$work/spoken.wav"
# The speech is with the program once two more one-second pieces of the take are on disk.
await_record_session "$stopped_take"
part=$(session_folder "$session")/000000.seg.part
await_speech_on_disk
pulse_pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
kill -KILL "$pulse_pid"
await_count 'Your microphone stopped' $((stopped_notices + 1))
grep -qiE '\[notify\] Your microphone is busy' "$seen_file" && fail "the stopped microphone was called busy"
await_gemini_requests $((requests + 1))
request_audio $((requests + 1)) "$work/stopped.wav"
holds_speech "$spoken_ms" "the stopped take's request"
field+="Dictation number $((requests + 1)) arrived."
await_target_line "^[0-9.]+ TEXT ${field//./\\.}\$"
await_record "$stopped_take" done inserted
echo "the take cut short by the sound server: its $speech_ms ms of speech pasted"

# Back again: the warm microphone opens by itself, and the next take records. The killed server
# may linger as a zombie nobody reaps here, which a new one takes for itself still running.
while [[ -e /proc/$pulse_pid && $(awk '{ print $3 }' "/proc/$pulse_pid/stat" 2>/dev/null) != Z ]]; do
  ((deadline > SECONDS)) || fail "the killed sound server did not end"
  pump_harness
done
rm -f "$XDG_RUNTIME_DIR/pulse/pid"
opens=$(count_lines 'reads the microphone for window "overlay"')
start_pulse
await_count 'reads the microphone for window "overlay"' $((opens + 1))
next_answer
dictate_into_target toggle "${field//./\\.}" >/dev/null
echo "after the sound server came back the next take was pasted"

grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
echo "PASS"
