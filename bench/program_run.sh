# shellcheck shell=bash
# Shared by the benchmarks that start the program, sourced after tests/e2e/lib.sh (its throwaway
# folders, private X server and PulseAudio, and its deadline) and process_tree.sh: every outside
# address at a closed port, a private D-Bus session, the data folder of a signed-in user with a
# given number of notes, starting a program and waiting for a line of its output, and the memory
# of a process tree.
# Needs: $bench_build, the build folder (bench/notes_folder and the end-to-end helper
# tests/quillan_e2e_signed_in_session built).

program_data=$XDG_DATA_HOME/com.vornik.quillan

for tool in dbus-daemon ps pactl getconf stdbuf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# Every outside address of the program at the server $1 (an address of this computer).
services_at() {
  export QUILLAN_PROXY_URL=$1 QUILLAN_GEMINI_URL=$1 QUILLAN_OPENROUTER_URL=$1
  export QUILLAN_UPDATE_URL=$1/latest.json QUILLAN_GOOGLE_AUTH_URL=$1
  export QUILLAN_GOOGLE_USERINFO_URL=$1
}

# Nothing the program reaches for leaves this computer, and nothing answers: a desktop without a
# network.
no_network() {
  services_at http://127.0.0.1:9
}

# A D-Bus session bus of this run's own; sets DBUS_SESSION_BUS_ADDRESS.
start_dbus_session() {
  local fifo=$work/bus.fifo bus
  mkfifo "$fifo"
  setsid dbus-daemon --session --nofork --print-address=3 3>"$fifo" >"$work/dbus.log" 2>&1 &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) bus <"$fifo" || fail "the D-Bus session did not start"
  export DBUS_SESSION_BUS_ADDRESS=$bus
}

# The data folder of a user who signed in earlier with "Remember me" and has $1 notes (of 200 to
# 2,000 characters, in the program's own notes.json), both written by the program's own code.
write_user_folder() {
  local notes=$1 tool
  for tool in bench/notes_folder tests/quillan_e2e_signed_in_session; do
    [[ -x $bench_build/$tool ]] || fail "no $bench_build/$tool: build it first"
  done
  "$bench_build/bench/notes_folder" "$program_data" "$notes" || fail "the notes were not written"
  "$bench_build/tests/quillan_e2e_signed_in_session" "$program_data" ada@deruz.com ||
    fail "the sign-in was not written"
}

# The ms from the wall-clock time $1 (as $EPOCHREALTIME gives it) to now.
ms_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }'
}

# Starts $2 with the arguments after $3 (its output to $work/$1.out) and waits until that output
# has a line matching $3; sets <name>_pid, <name>_started (the wall-clock time of the start) and
# <name>_ready_ms.
launch() {
  local name=$1 binary=$2 pattern=$3 started pid
  shift 3
  started=$EPOCHREALTIME
  # Line-buffered (the web processes inherit it), so each line is there as it is written.
  setsid stdbuf -oL -eL "$binary" "$@" >"$work/$name.out" 2>&1 &
  pid=$!
  groups+=("$pid")
  printf -v "${name}_pid" '%s' "$pid"
  printf -v "${name}_started" '%s' "$started"
  await_output "$name" "$pattern"
  printf -v "${name}_ready_ms" '%s' "$(ms_since "$started")"
}

# Waits until the output of the process started as $1 has a line matching $2.
await_output() {
  local name=$1 pattern=$2 pid_var=${1}_pid
  until grep -qE -- "$pattern" "$work/$name.out"; do
    kill -0 "${!pid_var}" 2>/dev/null || { cat "$work/$name.out" >&2; fail "$name ended before: $pattern"; }
    ((deadline > SECONDS)) || { cat "$work/$name.out" >&2; fail "$name never said: $pattern"; }
    sleep 0.005
  done
}

# "<pss kB> <uss kB>" of tree $1.
memory() {
  local pid
  for pid in $(process_tree "$1"); do
    cat "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done | awk '
    $1 == "Pss:" { pss += $2 }
    $1 == "Private_Clean:" || $1 == "Private_Dirty:" { uss += $2 }
    END { printf "%d %d\n", pss, uss }'
}

# "<name> <pss kB>" for every process of tree $1.
memory_by_process() {
  local pid name
  for pid in $(process_tree "$1"); do
    name=$(ps -o comm= -p "$pid" 2>/dev/null) || continue
    awk -v n="${name// /_}" '$1 == "Pss:" { print n, $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done
}
