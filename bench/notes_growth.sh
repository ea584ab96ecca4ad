#!/usr/bin/env bash
# How the program's start, memory and saves grow with the user's notes. For a user signed in
# earlier with "Remember me" whose data folder holds 10, 1,000 and 10,000 notes of 200 to 2,000
# characters in the program's own notes.json (written by the program's own code), each start in
# a fresh private X server managed by openbox, D-Bus session and PulseAudio, with a throwaway
# home and every outside address at a stand-in server on this computer that answers (so the
# program is online, as a user at work is):
#   - start to main window usable: from the program's start to its main window's notes drawn
#     (the grid's "notes drawn" line, written once they are on the screen), by this script's
#     clock; every note must be listed;
#   - the PSS of the process tree (the program, its web and network processes) and of each of
#     its processes, the median of three readings a second apart after a settling pause, and the
#     peak resident set of the program itself (VmHWM);
#   - saving one note from the window: the first card opened with the keyboard, a few characters
#     typed into its text, then Ctrl+Enter, BENCH_SAVES times; the time from this script's start
#     of `xdotool` for the key (an upper bound: it adds xdotool's start and the X server's
#     delivery) to notes.json replaced by the new file, and the CPU time of the process tree from
#     the key to a second after that, in all and in the web process alone (the window's redraw).
# Runs BENCH_RUNS times per number of notes and prints every run, the medians and the ratios to
# the smallest folder.
# Usage: bench/notes_growth.sh [build folder, default build]   (quillan-deruz, notes_folder and
#   the end-to-end helpers quillan_e2e_signed_in_session and quillan_e2e_outside_server built)
#   BENCH_NOTE_COUNTS     the numbers of notes ("10 1000 10000")
#   BENCH_RUNS            starts per number of notes (3)
#   BENCH_SAVES           saves per start (5)
#   BENCH_SETTLE_SECONDS  pause between the window's notes drawn and the memory readings (5)
#   BENCH_PROGRAM         the program to measure (default <build>/quillan-deruz)
# Not a test: it prints figures and fails only when the program does not get through a step.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/process_tree.sh"

if [[ ${1:-} == --one-run ]]; then
  # One run: bench/notes_growth.sh --one-run <program> <build folder> <notes> <out>
  program=$2
  bench_build=$3
  notes=$4
  out=$5
  saves=${BENCH_SAVES:-5}
  settle_seconds=${BENCH_SETTLE_SECONDS:-5}
  export E2E_TIMEOUT=$((300 + saves * 30))
  # shellcheck source=../tests/e2e/lib.sh
  source "$here/../tests/e2e/lib.sh" "$program" "$bench_build/tests/e2e/quillan_e2e_outside_server"
  # shellcheck source=../tests/app_e2e/dictation_lib.sh
  source "$here/../tests/app_e2e/dictation_lib.sh"
  # shellcheck source=program_run.sh
  source "$here/program_run.sh"
  notes_file=$program_data/notes.json

  start_pulse
  start_xvfb
  start_openbox
  start_dbus_session
  start_outside_server
  services_at "${outside_url%/}"
  write_user_folder "$notes"

  # ---- Start to main window usable ----------------------------------------------------------

  launch program "$program" '\[quillan\] notes drawn: '
  drawn=$(grep -oE '\[quillan\] notes drawn: [0-9]+ cards of [0-9]+ notes' "$work/program.out")
  if ! [[ $drawn =~ cards\ of\ ([0-9]+)\ notes ]] || ((BASH_REMATCH[1] != notes)); then
    fail "the main window did not list every note: $drawn"
  fi
  # shellcheck disable=SC2154 # launch sets program_ready_ms and program_pid (printf -v)
  usable_ms=$program_ready_ms
  # The rest of the start (the overlay) is over before anything else is measured.
  await_output program 'overlay is listening for the shortcuts'
  sleep "$settle_seconds"

  # ---- Memory --------------------------------------------------------------------------------

  : >"$work/memory"
  for reading in 1 2 3; do
    memory "$program_pid" >>"$work/memory"
    memory_by_process "$program_pid" | sed "s/^/$reading /" >>"$work/byproc"
    ((reading == 3)) || sleep 1
  done
  hwm_kb=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$program_pid/status")

  # ---- Saving one note from the window -------------------------------------------------------

  # The main window in front and holding the keyboard.
  front_main() {
    local window
    window=$(xdotool search --name '^Quillan-Deruz$' | head -n 1)
    [[ -n $window ]] || fail "the main window was not found"
    xdotool windowactivate --sync "$window" 2>/dev/null || true
    until [[ $(active_window) == "$window" ]]; do
      ((deadline > SECONDS)) || fail "the main window never became active"
      sleep 0.05
    done
  }
  # A pause of about $1 s that starts no process, for the waits measured to the millisecond.
  mkfifo "$work/quiet.fifo"
  exec {quiet_fd}<>"$work/quiet.fifo"
  pause() { read -r -t "$1" -u "$quiet_fd" _ || true; }

  front_main
  # The first start shows the welcome flow over the page; its first control skips it. Then the
  # top bar's gear and "Log out", and the first card, which Enter opens with the editor focused.
  xdotool key --delay 80 Return Tab Tab Tab Return
  await_output program '\[quillan\] note [^ ]+ opened'
  : >"$work/saves"
  for ((save = 1; save <= saves; save++)); do
    front_main
    xdotool type --delay 20 " Saved $save."
    exec {held_fd}<"$notes_file"
    cpu_ticks "$program_pid" >"$work/cpu0"
    pressed=$EPOCHREALTIME
    xdotool key ctrl+Return
    while [[ $notes_file -ef /dev/fd/$held_fd ]]; do
      ((deadline > SECONDS)) || fail "save $save never replaced notes.json"
      pause 0.001
    done
    save_ms=$(ms_since "$pressed")
    exec {held_fd}<&-
    pause 1
    cpu_ticks "$program_pid" >"$work/cpu1"
    # The whole tree's, and the web process's alone (the window's redraw).
    cpu_ms=$(cpu_between "$work/cpu0" "$work/cpu1" | awk '
      $1 == "@total" { total = $2 } $1 ~ /^WebKitWebProces/ { web += $2 }
      END { printf "%.0f %.0f", total * 1000, web * 1000 }')
    grep -qF " Saved $save.\"" "$notes_file" || fail "save $save is not in notes.json"
    echo "$save_ms $cpu_ms" >>"$work/saves"
  done

  median_column() { awk -v c="$2" '{ print $c }' "$1" | median; }
  {
    echo "notes $notes"
    echo "notes_bytes $(stat -c %s "$notes_file")"
    echo "usable_ms $usable_ms"
    echo "pss_kb $(median_column "$work/memory" 1)"
    # Each process name's PSS: the median of its readings (a name may have several processes).
    for name in $(awk '{ print $2 }' "$work/byproc" | sort -u); do
      echo "pss_of $name $(awk -v n="$name" '$2 == n { s[$1] += $3 } END { for (r in s) print s[r] }' \
        "$work/byproc" | median)"
    done
    echo "hwm_kb $hwm_kb"
    echo "save_ms $(awk '{ printf "%s ", $1 }' "$work/saves")"
    echo "save_cpu_ms $(awk '{ printf "%s ", $2 }' "$work/saves")"
    echo "save_web_cpu_ms $(awk '{ printf "%s ", $3 }' "$work/saves")"
    echo "loadavg $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"
  } >"$out"
  exit 0
fi

build=${1:-$here/../build}
counts=${BENCH_NOTE_COUNTS:-10 1000 10000}
runs=${BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS is a whole number above 0" >&2; exit 1; }
for count in $counts; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_NOTE_COUNTS holds whole numbers above 0" >&2; exit 1; }
done
program=${BENCH_PROGRAM:-$build/quillan-deruz}
for built in "$program" "$build/bench/notes_folder" "$build/tests/quillan_e2e_signed_in_session" \
  "$build/tests/e2e/quillan_e2e_outside_server"; do
  [[ -x $built ]] || { echo "no $built: build it first" >&2; exit 1; }
done
results=$(mktemp -d "${TMPDIR:-/tmp}/quillan-growth.XXXXXX")
trap 'rm -rf "$results"' EXIT

for count in $counts; do
  for ((run = 1; run <= runs; run++)); do
    "$0" --one-run "$(realpath "$program")" "$(realpath "$build")" "$count" "$results/$count.$run"
  done
done

# The values of key $2 in run file $1 (one a line).
values() { awk -v k="$2" '$1 == k { for (i = 2; i <= NF; i++) print $i }' "$1"; }
# The values of key $2 over every run of $1 notes.
all_runs() { for file in "$results/$1".*; do values "$file" "$2"; done; }
mb() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
# The value at fraction $1 (0.95) of the sorted numbers on standard input.
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * NR + 0.999); if (i < 1) i = 1; print v[i] }'; }

echo
echo "Notes growth: $(basename "$program"), a signed-in user, $runs starts per folder," \
  "${BENCH_SAVES:-5} saves each, $(nproc) cores"
echo
printf '  %-7s %-4s %9s %10s %9s %9s %9s %9s  %s\n' notes run file_MB usable_ms pss_MB web_MB \
  back_MB peak_MB "save_ms (key to notes.json replaced), load average"
for count in $counts; do
  for ((run = 1; run <= runs; run++)); do
    file=$results/$count.$run
    printf '  %-7s %-4s %9s %10s %9s %9s %9s %9s  %s, %s\n' "$count" "$run" \
      "$(awk -v v="$(values "$file" notes_bytes)" 'BEGIN { printf "%.2f", v / 1048576 }')" \
      "$(values "$file" usable_ms)" \
      "$(mb "$(values "$file" pss_kb)")" \
      "$(mb "$(awk '$1 == "pss_of" && $2 ~ /^WebKitWebProces/ { s += $3 } END { print s + 0 }' "$file")")" \
      "$(mb "$(awk '$1 == "pss_of" && $2 == "quillan-deruz" { print $3 }' "$file")")" \
      "$(mb "$(values "$file" hwm_kb)")" "$(values "$file" save_ms | paste -sd' ')" \
      "$(values "$file" loadavg)"
  done
done

echo
echo "  medians over the starts (saves: over every save), and the ratio to $(set -- $counts; echo "$1") notes"
printf '  %-7s %10s %7s %9s %7s %9s %7s %9s %9s %9s %11s %11s\n' notes usable_ms ratio pss_MB ratio \
  web_MB ratio save_ms save_p95 save_max save_cpu_ms web_cpu_ms
base_usable=
for count in $counts; do
  usable=$(all_runs "$count" usable_ms | median)
  pss=$(all_runs "$count" pss_kb | median)
  web=$(for file in "$results/$count".*; do
    awk '$1 == "pss_of" && $2 ~ /^WebKitWebProces/ { s += $3 } END { print s + 0 }' "$file"
  done | median)
  if [[ -z $base_usable ]]; then base_usable=$usable base_pss=$pss base_web=$web; fi
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
  printf '  %-7s %10s %7s %9s %7s %9s %7s %9s %9s %9s %11s %11s\n' "$count" "$usable" \
    "$(ratio "$usable" "$base_usable")" "$(mb "$pss")" "$(ratio "$pss" "$base_pss")" "$(mb "$web")" \
    "$(ratio "$web" "$base_web")" "$(all_runs "$count" save_ms | median)" \
    "$(all_runs "$count" save_ms | quantile 0.95)" "$(all_runs "$count" save_ms | quantile 1)" \
    "$(all_runs "$count" save_cpu_ms | median)" "$(all_runs "$count" save_web_cpu_ms | median)"
done
echo "  (web_MB: the web process; back_MB and peak_MB: the program itself, its PSS and its peak"
echo "  resident set; save_cpu_ms: CPU of the process tree from the key to a second after the save,"
echo "  web_cpu_ms: of the web process alone)"
