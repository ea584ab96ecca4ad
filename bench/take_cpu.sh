#!/usr/bin/env bash
# What one long dictation costs while it records, in the real program set up as the dictation
# tests (Xvfb, openbox, a private PulseAudio whose microphone keeps speaking, a fake Gemini on
# loopback, another application's text field in front): one toggle take of BENCH_TAKE_SECONDS,
# and the CPU seconds of the program's whole process tree (the back end, its web and network
# processes) over the take's middle, in total and per process, as a share of one core. The same
# over as long an idle phase before the take, for comparison.
# Usage: bench/take_cpu.sh [build folder, default build]   (quillan-deruz and the e2e helpers
#   quillan_e2e_outside_server and quillan_e2e_text_target built)
#   BENCH_TAKE_SECONDS   the measured part of the take (60)
#   BENCH_PROGRAM        the program to measure (default <build>/quillan-deruz)
# Not a test: it prints figures and fails only when the take does not get through.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${BENCH_TAKE_SECONDS:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_TAKE_SECONDS is a whole number above 0" >&2; exit 1; }
program=${BENCH_PROGRAM:-$build/quillan-deruz}
target_bin=$build/tests/e2e/quillan_e2e_text_target
for built in "$program" "$build/tests/e2e/quillan_e2e_outside_server" "$target_bin"; do
  [[ -x $built ]] || { echo "no $built: build it first" >&2; exit 1; }
done
target_bin=$(realpath "$target_bin")

export E2E_TIMEOUT=$((2 * seconds + 150))
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh" "$program" "$build/tests/e2e/quillan_e2e_outside_server"
# shellcheck source=../tests/app_e2e/dictation_lib.sh
source "$here/../tests/app_e2e/dictation_lib.sh"
# shellcheck source=process_tree.sh
source "$here/process_tree.sh"

# Speech for longer than the take: the microphone never falls silent while it is measured.
make_speech "$work/spoken.wav" "The benchmark keeps talking while the take records." $((seconds / 3 + 10))

start_dictation

# The CPU share of one core of the tree over $1 seconds of the phase named $2.
measure() {
  local wall0 wall1
  cpu_ticks "$program_pid" >"$work/$2.cpu0"
  wall0=$EPOCHREALTIME
  sleep "$1"
  cpu_ticks "$program_pid" >"$work/$2.cpu1"
  wall1=$EPOCHREALTIME
  cpu_between "$work/$2.cpu0" "$work/$2.cpu1" |
    awk -v wall="$(awk -v a="$wall0" -v b="$wall1" 'BEGIN { print b - a }')" -v phase="$2" '
      { printf "  %-6s %-24s %7.3f s  %5.1f %% of a core\n", phase, $1, $2, 100 * $2 / wall }' |
    sort -k2
}

sleep 5
idle=$(measure "$seconds" idle)
xdotool key alt+space
await_capture 1
# The speech plays on while the take is measured; a few seconds in, the take is well under way.
pactl upload-sample "$work/spoken.wav" long-speech
pactl play-sample long-speech micfeed
sleep 3
during=$(measure "$seconds" take)
xdotool key alt+space
await_record "$take_id" done inserted

echo
echo "CPU of the program's process tree, $seconds s idle and $seconds s into a take, $(nproc) cores"
echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "$idle"
echo "$during"
