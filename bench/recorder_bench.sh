#!/usr/bin/env bash
# The recorder's costs in the real web view (WebKitGTK through the real shell, under a private X
# server, D-Bus session and PulseAudio whose fake microphone is fed pink noise):
#   - with the warm microphone open, the time from the recorder's start() to the first PCM block
#     the capture worklet posts to the page, to the first audio sample the take keeps (the first
#     of that block), and to the first compressed piece (median, p95);
#   - the CPU time the recorder adds per minute of audio: the harness's and its WebKit
#     processes' utime + stime over a recording, minus an idle phase (warm microphone open,
#     nothing recording) of the same length just before it;
#   - the idle CPU again after the timed takes, against the first idle phase: what takes leave
#     running.
# Usage: bench/recorder_bench.sh [build folder, default build]   (quillan_e2e_harness built)
#   BENCH_TAKES   timed takes after the first, which loads the worklet (20)
#   BENCH_SECONDS length of the idle phase and of the recording (60)
# Not a test: it prints figures and fails only when the recorder does.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/process_tree.sh"
build=${1:-$here/../build}
takes=${BENCH_TAKES:-20}
seconds=${BENCH_SECONDS:-60}
[[ $takes =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] ||
  { echo "BENCH_TAKES and BENCH_SECONDS are whole numbers above 0" >&2; exit 1; }
harness=$build/tests/e2e/quillan_e2e_harness
[[ -x $harness ]] || { echo "no $harness: build quillan_e2e_harness first" >&2; exit 1; }

after_seconds=$((seconds < 20 ? seconds : 20))
# A timed take lasts about 1.5 s (its first piece comes after a second); the rest is start-up.
export E2E_TIMEOUT=$((takes * 3 + seconds * 2 + after_seconds + 90))
# shellcheck source=../tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh" "$harness" "$build/tests/e2e/quillan_e2e_outside_server"

for tool in sox paplay ps getconf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
clock_ticks=$(getconf CLK_TCK)

# The harness proper: the child of the D-Bus session that is not the bus.
harness_process() {
  ps -o pid=,comm= --ppid "$harness_pid" | awk '$2 != "dbus-daemon" { print $1; exit }'
}

# Writes "<name> <utime + stime in ticks>" for each process of the tree to file $1, then the
# wall clock as "@wall <seconds>".
snapshot() {
  local out=$1 pid stat rest fields name
  : >"$out"
  for pid in $(process_tree "$app_pid"); do
    stat=$(<"/proc/$pid/stat") 2>/dev/null || continue
    # The name may hold spaces and parentheses; the fields after it do not.
    rest=${stat##*) }
    read -ra fields <<<"$rest"
    name=${stat#*(}
    name=${name%)*}
    echo "${name// /_} $((fields[11] + fields[12]))" >>"$out"
  done
  echo "@wall $EPOCHREALTIME" >>"$out"
}

# CPU seconds and wall seconds between two snapshots, per process name and in total:
# lines "<name> <cpu seconds>", then "@total <cpu>" and "@wall <seconds>".
phase() {
  awk -v hz="$clock_ticks" '
    FNR == NR { before[$1] += $2; next }
    { after[$1] += $2 }
    END {
      for (n in after) {
        if (n == "@wall") continue
        d = (after[n] - before[n]) / hz
        total += d
        printf "%s %.3f\n", n, d
      }
      printf "@total %.3f\n@wall %.3f\n", total, after["@wall"] - before["@wall"]
    }' "$1" "$2"
}

# The value of key $1 in the "key=value ..." detail $2.
field() {
  [[ " $2 " =~ \ $1=([^ ]*)\  ]] || fail "no $1 in: $2"
  echo "${BASH_REMATCH[1]}"
}

start_pulse
# Pink noise into the microphone for the whole run, so the encoder works on a signal, not on
# digital silence.
sox -n -r 48000 -c 1 "$work/feed.wav" synth 30 pinknoise vol 0.3
# shellcheck disable=SC2016 # the loop's own shell expands $0
setsid bash -c 'while paplay -d micfeed "$0"; do :; done' "$work/feed.wav" \
  >"$work/paplay.log" 2>&1 &
groups+=("$!")
start_xvfb
start_harness --page "recorder_bench.html?takes=$takes&seconds=$seconds&after=$after_seconds"
await_line '^RUN Ready$'
app_pid=$(harness_process)
[[ -n $app_pid ]] || fail "the harness process was not found under the D-Bus session"

expect_pass main window-shown
expect_pass main warm-mic
expect_pass main first-take
first=$detail
expect_pass main idle-start
snapshot "$work/idle0"
expect_pass main idle-end
snapshot "$work/idle1"
expect_pass main record-start
snapshot "$work/rec0"
expect_pass main record-end
snapshot "$work/rec1"
audio_ms=$(field audio_ms "$detail")
expect_pass main recording
recording=$detail
expect_pass main latency
latency=$detail
expect_pass main idle-after-start
snapshot "$work/after0"
expect_pass main idle-after-end
snapshot "$work/after1"
expect_pass main bench-done
quit_harness

phase "$work/idle0" "$work/idle1" >"$work/idle"
phase "$work/rec0" "$work/rec1" >"$work/rec"
phase "$work/after0" "$work/after1" >"$work/after"

echo
echo "Recorder in WebKitGTK, warm microphone open, fake microphone fed pink noise"
echo
block_audio_ms=$(field block_audio_ms "$latency")
echo "start() to first capture, $(field takes "$latency") takes ($block_audio_ms ms of audio" \
  "per worklet block):"
printf '  %-34s %8s %8s %8s %8s\n' "" median p95 min max
for what in block piece; do
  label="first worklet PCM block (ms)"
  [[ $what == piece ]] && label="first data piece (ms)"
  printf '  %-34s %8s %8s %8s %8s\n' "$label" \
    "$(field "${what}_median_ms" "$latency")" "$(field "${what}_p95_ms" "$latency")" \
    "$(field "${what}_min_ms" "$latency")" "$(field "${what}_max_ms" "$latency")"
done
echo "  first take of the page (loads the worklet): block $(field block_ms "$first") ms," \
  "piece $(field piece_ms "$first") ms"
# The first sample a take keeps is the first of its first block, all of which had been captured
# when the block arrived: start() to that sample is the block's time less its audio (an upper
# bound, since the block also waited in the capture pipeline). The block's length is the same for
# every take, so the median and p95 move by it unchanged.
printf '  %-34s %8s %8s %8s %8s\n' "first kept sample (ms)" \
  "$(awk -v b="$(field block_median_ms "$latency")" -v a="$block_audio_ms" 'BEGIN { printf "%.1f", b - a }')" \
  "$(awk -v b="$(field block_p95_ms "$latency")" -v a="$block_audio_ms" 'BEGIN { printf "%.1f", b - a }')" \
  "$(awk -v b="$(field block_min_ms "$latency")" -v a="$block_audio_ms" 'BEGIN { printf "%.1f", b - a }')" \
  "$(awk -v b="$(field block_max_ms "$latency")" -v a="$block_audio_ms" 'BEGIN { printf "%.1f", b - a }')"
echo "  (the take's start() stands for the key event here: bench/dictation_bench.sh measures the" \
  "press to the first kept sample through the whole take flow)"
echo
echo "CPU of the harness and its WebKit processes (recording: $recording):"
names=$(awk '$1 !~ /^@/ { print $1 }' "$work/idle" "$work/rec" "$work/after" | sort -u)
printf '  %-12s %8s %8s' phase wall_s cpu_s
for name in $names; do printf ' %16s' "$name"; done
echo
value_of() {
  awk -v n="$1" '$1 == n { v = $2 } END { print v == "" ? "-" : v }' "$2"
}
for which in idle rec after; do
  case $which in
    idle) label=idle ;;
    rec) label=recording ;;
    after) label=idle-after ;;
  esac
  printf '  %-12s %8s %8s' "$label" "$(value_of @wall "$work/$which")" \
    "$(value_of @total "$work/$which")"
  for name in $names; do printf ' %16s' "$(value_of "$name" "$work/$which")"; done
  echo
done
# Between the two idle phases: the recording's take and the timed takes.
awk -v audio_ms="$audio_ms" -v takes=$((takes + 1)) '
  $1 == "@total" { cpu[FILENAME] = $2 }
  $1 == "@wall" { wall[FILENAME] = $2 }
  END {
    for (f in cpu) {
      if (f ~ /idle$/) idle = f
      else if (f ~ /rec$/) rec = f
      else after = f
    }
    idle_rate = cpu[idle] / wall[idle]
    after_rate = cpu[after] / wall[after]
    extra = cpu[rec] - idle_rate * wall[rec]
    printf "  idle %.4f cpu_s per second before the takes, %.4f after %d more takes" \
      " (%+.4f per take)\n", idle_rate, after_rate, takes, (after_rate - idle_rate) / takes
    printf "  recording adds %.3f cpu_s over %.1f s of audio\n", extra, audio_ms / 1000
    printf "  cpu_seconds_per_audio_minute %.3f\n", extra / (audio_ms / 60000)
  }' "$work/idle" "$work/rec" "$work/after"
