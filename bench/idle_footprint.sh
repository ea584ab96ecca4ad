#!/usr/bin/env bash
# What the program costs while it waits, against a bare WebKitGTK window measured in the same run:
# under a private X server, D-Bus session and PulseAudio (so that the overlay's warm microphone
# is open, as it is on a desktop), with a throwaway home and every outside address pointed at a
# closed port of this computer, it starts the program, for a user signed in earlier with
# "Remember me" whose data folder holds BENCH_NOTES notes of 200 to 2,000 characters (written by
# the program's own code), and bench/bare_webkit (one window, one web view, an empty page), one
# after the other (the order alternates between runs), and for each
#   - the time to ready: from its start to the overlay's "listening for the shortcuts" line (the
#     program) or to the loaded page (the bare window), by this script's clock; and for the
#     program, to its main window usable (its notes drawn) and to its warm microphone's stream at
#     the sound server;
#   - over an idle phase (60 s) after a short settling pause: the PSS and USS of its whole
#     process tree (the program or window, its network process, its web processes), read from
#     /proc/<pid>/smaps_rollup every 10 s (the median of those readings), and the CPU seconds
#     (utime + stime) of the tree over the phase;
# then the ratios program / bare. Runs three times (each in fresh servers and folders) and prints
# every run and the medians.
# Usage: bench/idle_footprint.sh [build folder, default build]   (quillan-deruz, bare_webkit,
#   notes_folder and the end-to-end helper quillan_e2e_signed_in_session built)
#   BENCH_RUNS            runs (3)
#   BENCH_NOTES           notes in the user's data folder (1000; with 0 nothing waits for them)
#   BENCH_IDLE_SECONDS    length of the idle phase (60)
#   BENCH_SETTLE_SECONDS  pause between the second start's ready and the idle phase (10)
#   BENCH_PROGRAM         the program to measure (default <build>/quillan-deruz), e.g. an older
#                         copy to compare with
#   BENCH_PROGRAM_ARGS    its arguments, e.g. --autostart (the main window stays hidden, and
#                         nothing waits for its notes)
# Not a test: it prints figures and fails only when a process does not get ready.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/process_tree.sh"

if [[ ${1:-} == --one-run ]]; then
  # One run: bench/idle_footprint.sh --one-run <program> <bare window> <bare first: 0|1> <out>
  #   <build folder>
  program=$2
  bare=$3
  bare_first=$4
  out=$5
  bench_build=$6
  idle_seconds=${BENCH_IDLE_SECONDS:-60}
  settle_seconds=${BENCH_SETTLE_SECONDS:-10}
  export E2E_TIMEOUT=$((idle_seconds + settle_seconds + 180))
  # shellcheck source=../tests/e2e/lib.sh
  source "$here/../tests/e2e/lib.sh" "$program" "$bare"
  # shellcheck source=program_run.sh
  source "$here/program_run.sh"
  no_network
  export QUILLAN_WEB_CONSOLE=1

  start_pulse
  start_xvfb
  start_dbus_session
  write_user_folder "${BENCH_NOTES:-1000}"

  # shellcheck disable=SC2086 # the arguments are meant to split
  start_program() {
    launch program "$program" 'overlay is listening for the shortcuts' ${BENCH_PROGRAM_ARGS:-}
    await_microphone
    # A hidden main window draws nothing, and an empty list only its empty state.
    if [[ " ${BENCH_PROGRAM_ARGS:-} " == *" --autostart "* ]] || ((${BENCH_NOTES:-1000} == 0)); then
      usable_ms=-
    else
      await_output program '\[quillan\] notes drawn: '
      # shellcheck disable=SC2154 # launch sets program_started (printf -v)
      usable_ms=$(ms_since "$program_started")
    fi
  }
  start_bare() { launch bare "$bare" '^READY '; }
  # The program's microphone is open once the sound server has a second capture stream (the
  # first is the fake microphone's own); sets mic_ms, from the program's start.
  await_microphone() {
    until (($(pactl list short source-outputs 2>/dev/null | grep -c .) >= 2)); do
      ((deadline > SECONDS)) || fail "the program never opened the microphone"
      sleep 0.01
    done
    mic_ms=$(ms_since "$program_started")
  }
  if ((bare_first)); then
    start_bare
    start_program
  else
    start_program
    start_bare
  fi
  sleep "$settle_seconds"

  # The warm microphone must be open for the figures to mean anything.
  mic_streams=$(pactl list short source-outputs 2>/dev/null | grep -c . || true)
  for who in program bare; do
    root_var=${who}_pid
    cpu_ticks "${!root_var}" >"$work/$who.cpu0"
  done
  wall0=$EPOCHREALTIME
  : >"$work/program.mem"
  : >"$work/bare.mem"
  # shellcheck disable=SC2154 # launch sets program_pid and bare_pid (printf -v)
  for ((elapsed = 0; ; elapsed += 10)); do
    memory "$program_pid" >>"$work/program.mem"
    memory "$bare_pid" >>"$work/bare.mem"
    ((elapsed + 10 <= idle_seconds)) || break
    sleep 10
  done
  ((elapsed == idle_seconds)) || sleep $((idle_seconds - elapsed))
  for who in program bare; do
    root_var=${who}_pid
    cpu_ticks "${!root_var}" >"$work/$who.cpu1"
  done
  wall1=$EPOCHREALTIME
  mic_streams_end=$(pactl list short source-outputs 2>/dev/null | grep -c . || true)
  rewarms=$(grep -cE 'warm microphone track|microphone feed ended' "$work/program.out" || true)
  memory_by_process "$program_pid" >"$work/program.byproc"

  median_column() { awk -v c="$2" '{ print $c }' "$1" | median; }
  # CPU seconds of tree <who> over the phase, in total ("@total") and per process name.
  cpu_phase() { cpu_between "$work/$1.cpu0" "$work/$1.cpu1"; }
  {
    echo "wall $(awk -v a="$wall0" -v b="$wall1" 'BEGIN { printf "%.2f", b - a }')"
    echo "mic_streams $mic_streams/$mic_streams_end/$rewarms"
    echo "loadavg $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"
    for who in program bare; do
      ready_var=${who}_ready_ms
      echo "$who ready_ms ${!ready_var}"
      [[ $who == program ]] && echo "program mic_ms $mic_ms" && echo "program usable_ms $usable_ms"
      echo "$who pss_kb $(median_column "$work/$who.mem" 1)"
      echo "$who uss_kb $(median_column "$work/$who.mem" 2)"
      echo "$who cpu_s $(cpu_phase "$who" | awk '$1 == "@total" { print $2 }')"
      cpu_phase "$who" | awk -v w="$who" '$1 != "@total" { print w, "cpu_of", $1, $2 }'
    done
    awk '{ by[$1] += $2 } END { for (n in by) print "program pss_of", n, by[n] }' \
      "$work/program.byproc"
  } >"$out"
  exit 0
fi

build=${1:-$here/../build}
runs=${BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS is a whole number above 0" >&2; exit 1; }
[[ ${BENCH_NOTES:-1000} =~ ^(0|[1-9][0-9]*)$ ]] || { echo "BENCH_NOTES is a whole number" >&2; exit 1; }
program=${BENCH_PROGRAM:-$build/quillan-deruz}
bare=$build/bench/bare_webkit
for built in "$program" "$bare"; do
  [[ -x $built ]] || { echo "no $built: build it first" >&2; exit 1; }
done
results=$(mktemp -d "${TMPDIR:-/tmp}/quillan-footprint.XXXXXX")
trap 'rm -rf "$results"' EXIT

for ((run = 1; run <= runs; run++)); do
  "$0" --one-run "$(realpath "$program")" "$(realpath "$bare")" $((run % 2)) "$results/run$run" \
    "$(realpath "$build")"
done

# The value of "<who> <key>" in run file $1.
value() {
  awk -v w="$2" -v k="$3" '$1 == w && $2 == k { print $3 }' "$1"
}
idle_seconds=${BENCH_IDLE_SECONDS:-60}

echo
echo "Idle footprint: $(basename "$program") ${BENCH_PROGRAM_ARGS:-} against a bare WebKitGTK window," \
  "$runs runs, ${idle_seconds} s idle each, a signed-in user with ${BENCH_NOTES:-1000} notes," \
  "$(nproc) cores"
echo
printf '  %-4s %-8s %10s %10s %10s %8s %10s %10s  %s\n' run who pss_MB uss_MB cpu_s core_% ready_ms \
  usable_ms "(sound server capture streams at the start/end of idle/warm microphone losses, load average)"
for ((run = 1; run <= runs; run++)); do
  file=$results/run$run
  for who in program bare; do
    printf '  %-4s %-8s %10.1f %10.1f %10.3f %8.2f %10s' "$run" "$who" \
      "$(awk -v v="$(value "$file" "$who" pss_kb)" 'BEGIN { print v / 1024 }')" \
      "$(awk -v v="$(value "$file" "$who" uss_kb)" 'BEGIN { print v / 1024 }')" \
      "$(value "$file" "$who" cpu_s)" \
      "$(awk -v c="$(value "$file" "$who" cpu_s)" -v w="$(awk '$1 == "wall" { print $2 }' "$file")" \
        'BEGIN { print 100 * c / w }')" \
      "$(value "$file" "$who" ready_ms)"
    printf ' %10s' "$(value "$file" "$who" usable_ms | grep . || echo -)"
    [[ $who == program ]] && printf '  (%s, %s)' "$(awk '$1 == "mic_streams" { print $2 }' "$file")" \
      "$(awk '$1 == "loadavg" { print $2 }' "$file")"
    echo
  done
done
echo
printf '  %-14s %10s %10s %10s\n' median program bare "program/bare"
for key in pss_kb uss_kb cpu_s ready_ms usable_ms mic_ms; do
  p=$(for f in "$results"/run*; do value "$f" program "$key"; done | median)
  b=$(for f in "$results"/run*; do value "$f" bare "$key"; done | median)
  case $key in
    pss_kb | uss_kb) label=${key%_kb}_MB; ps=$(awk -v v="$p" 'BEGIN { printf "%.1f", v / 1024 }')
      bs=$(awk -v v="$b" 'BEGIN { printf "%.1f", v / 1024 }') ;;
    usable_ms | mic_ms) label=$key; ps=$p; bs=-; b=0 ;;
    *) label=$key; ps=$p; bs=$b ;;
  esac
  printf '  %-14s %10s %10s %10s\n' "$label" "$ps" "$bs" \
    "$(awk -v p="$p" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", p / b; else print "-" }')"
done
echo "  (usable_ms: from the program's start to its main window's notes drawn; mic_ms: to its warm"
echo "  microphone's capture stream)"
p=$(for f in "$results"/run*; do value "$f" program cpu_s; done | median)
echo "  program idle CPU: $(awk -v c="$p" -v w="$idle_seconds" 'BEGIN { printf "%.2f", 100 * c / w }') % of a core"
echo
echo "  program tree by process, median over the runs (PSS MB, CPU s over the idle phase):"
names=$(awk '$1 == "program" && ($2 == "pss_of" || $2 == "cpu_of") { print $3 }' "$results"/run* | sort -u)
for name in $names; do
  pss=$(for f in "$results"/run*; do
    awk -v n="$name" '$1 == "program" && $2 == "pss_of" && $3 == n { v = $4 } END { print v + 0 }' "$f"
  done | median)
  cpu=$(for f in "$results"/run*; do
    awk -v n="$name" '$1 == "program" && $2 == "cpu_of" && $3 == n { v = $4 } END { print v + 0 }' "$f"
  done | median)
  printf '    %-24s %8.1f %8.3f\n' "$name" "$(awk -v v="$pss" 'BEGIN { print v / 1024 }')" "$cpu"
done
