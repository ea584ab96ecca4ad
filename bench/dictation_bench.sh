#!/usr/bin/env bash
# Dictation in the real program, timed: under a private X server managed by openbox, with a
# private PulseAudio whose microphone plays a short spoken phrase, a fake Gemini on loopback that
# answers at once, and another application's text field in front, a run of toggle takes
# (Alt+Space, the phrase, Alt+Space), each timed by the program's own clocks:
#   - first Alt+Space to the first captured audio frame: from the overlay page's receipt of the
#     shortcut to the wall-clock time of the first audio the take holds (the recorder back-dates
#     it by what it had captured before its start event);
#   - second Alt+Space to the text in the target field: from the page's receipt of the second
#     press to the moment the text field reported the pasted text, with the arrival of the
#     transcription request at the fake service in between.
# Both are also given from the moment this script starts xdotool for the press: that adds the
# shell's own handling of the shortcut (the X event to the page's event), and xdotool's start-up
# with it, so those figures are an upper bound.
# The page's clock and this script's are the same wall clock; the text field's lines are stamped
# the moment they arrive.
# Usage: bench/dictation_bench.sh [build folder, default build]   (quillan-deruz and the e2e
#   helpers quillan_e2e_outside_server and quillan_e2e_text_target built)
#   BENCH_TAKES   timed takes after one untimed warm-up take (20)
# Not a test: it prints figures and fails only when a take does not get through.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
timed_takes=${BENCH_TAKES:-20}
[[ $timed_takes =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_TAKES is a whole number above 0" >&2; exit 1; }
program=$build/quillan-deruz
target_bin=$build/tests/e2e/quillan_e2e_text_target
for built in "$program" "$build/tests/e2e/quillan_e2e_outside_server" "$target_bin"; do
  [[ -x $built ]] || { echo "no $built: build it first" >&2; exit 1; }
done
target_bin=$(realpath "$target_bin")

# A take lasts about four seconds (the phrase, a second of silence, the paste).
export E2E_TIMEOUT=$(((timed_takes + 1) * 20 + 90))
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh" "$program" "$build/tests/e2e/quillan_e2e_outside_server"
# shellcheck source=../tests/app_e2e/dictation_lib.sh
source "$here/../tests/app_e2e/dictation_lib.sh"

make_speech "$work/spoken.wav" "Hello from the benchmark."

start_dictation

# The wall-clock ms of the page's receipt of toggle press number $1 of this run.
press_ms() {
  await_count 'overlay received hotkey-recording-toggle at ' "$1"
  grep -F 'overlay received hotkey-recording-toggle at ' "$seen_file" | sed -n "$1p" |
    sed 's/.* at \([0-9]*\)$/\1/'
}

# The wall-clock stamp $1 ("<seconds>.<micros>") in whole ms.
stamp_ms() {
  local micros=${1#*.}
  echo $((${1%.*} * 1000 + 10#${micros:0:3}))
}

# One take, number $1; appends "<start to capture ms> <stop to text ms> <stop to request ms>
# <key press started to capture ms> <key press started to text ms>" to $work/times.
field_text=
take() {
  local n=$1 start_ms stop_ms text_ms request_ms start_key=$EPOCHREALTIME stop_key
  xdotool key alt+space
  await_capture "$n"
  start_ms=$(press_ms $((2 * n - 1)))
  speak "$work/spoken.wav"
  stop_key=$EPOCHREALTIME
  xdotool key alt+space
  field_text+="Dictation number $n arrived."
  await_target_line "^[0-9.]+ TEXT ${field_text//./\\.}\$"
  text_ms=$(stamp_ms "$target_stamp")
  stop_ms=$(press_ms $((2 * n)))
  await_gemini_requests "$n"
  request_ms=$(grep "^GEMINI $n " "$work/outside.log" | sed 's/.* at=\([0-9]*\)$/\1/')
  # The take is over once its record is done: the clipboard is given back, the session gone.
  await_record "$take_id" done inserted
  start_key=$(stamp_ms "$start_key")
  stop_key=$(stamp_ms "$stop_key")
  echo "$((capture_ms - start_ms)) $((text_ms - stop_ms)) $((request_ms - stop_ms))" \
    "$((capture_ms - start_key)) $((text_ms - stop_key))" >>"$work/times"
}

: >"$work/times"
take 1
first=$(cat "$work/times")
: >"$work/times"
for ((n = 2; n <= timed_takes + 1; n++)); do take "$n"; done

# Median and p95 (nearest rank) of column $1 of the times, then min and max.
stats() {
  awk -v c="$1" '{ print $c }' "$work/times" | sort -n | awk '
    { v[NR] = $1 }
    END {
      p95 = int(NR * 0.95); if (p95 < NR * 0.95) p95++
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%8s %8s %8s %8s", median, v[p95], v[1], v[NR]
    }'
}

echo
echo "Dictation in the real program, fake Gemini answering at once, $timed_takes timed takes"
echo "(after one warm-up take), $(nproc) cores"
echo
printf '  %-44s %8s %8s %8s %8s\n' "" median p95 min max
printf '  %-44s %s\n' "first Alt+Space to first captured frame (ms)" "$(stats 1)"
printf '  %-44s %s\n' "second Alt+Space to text in the field (ms)" "$(stats 2)"
printf '  %-44s %s\n' "  of which to the transcription request (ms)" "$(stats 3)"
printf '  %-44s %s\n' "xdotool started to first captured frame (ms)" "$(stats 4)"
printf '  %-44s %s\n' "second xdotool started to text (ms)" "$(stats 5)"
read -r first_capture first_text first_request _ <<<"$first"
echo "  warm-up take (the first after start): capture $first_capture ms, text $first_text ms" \
  "(request $first_request ms)"
