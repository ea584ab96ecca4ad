# shellcheck shell=bash
# The shared part of the end-to-end tests, sourced by each e2e_*.sh with the arguments
# <harness> <outside server>: a throwaway home and XDG folders, a private X server, PulseAudio
# when asked for, the harness under a D-Bus session of its own as a coprocess, and waiting for
# its lines. Every wait is bounded by one deadline; every process started here ends on exit.
set -euo pipefail

harness_bin=$(realpath "$1")
outside_bin=$(realpath "$2")
deadline=$((SECONDS + ${E2E_TIMEOUT:-90}))

for tool in Xvfb dbus-run-session setsid; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillan-e2e.XXXXXX")
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
export NO_AT_BRIDGE=1
# The network probes' connectivity check stays on this computer (nothing listens there: no
# internet) unless a test points it at a server of its own.
export QUILLAN_CONNECTIVITY_URLS=http://127.0.0.1:9/generate_204
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
# The harness is the real shell and the pages; what leaks at exit is GTK's and WebKit's,
# which keep their singletons for the life of the process.
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "${BASH_SOURCE[0]}")/lsan.supp:print_suppressions=0

data_dir=$XDG_DATA_HOME/com.vornik.quillan.e2e
seen_file=$work/harness.out
: >"$seen_file"
groups=()
pulse_started=0
harness_pid=
harness_fd=
matched=
match=()

dump() {
  echo "--- harness output" >&2
  cat "$seen_file" >&2 || true
}

fail() {
  echo "FAIL: $*" >&2
  dump
  exit 1
}

cleanup() {
  local status=$?
  local group
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  # A group whose leader has not ended 30 s after SIGTERM is named, with where its processes
  # wait, and killed: a hang at the end then shows in the log instead of holding the run.
  local watchdog
  for group in "${groups[@]}"; do
    (
      sleep 30 </dev/null >/dev/null 2>&1
      echo "cleanup: process group $group still running 30 s after SIGTERM:" >&2
      ps -o pid=,stat=,wchan:24=,args= -g "$group" >&2 || true
      kill -KILL -- "-$group" 2>/dev/null || true
    ) &
    watchdog=$!
    wait "$group" 2>/dev/null || true
    kill -- "$watchdog" 2>/dev/null || true
  done
  # Whatever of a group outlived its leader (a web process) goes now.
  for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  if ((pulse_started)); then pulseaudio --kill 2>/dev/null || true; fi
  # A process killed a moment ago may still have been writing; by the second pass it is gone.
  rm -rf "$work" 2>/dev/null || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A private X server on a free display; it names the display once it accepts clients.
start_xvfb() {
  local fifo=$work/display.fifo display
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" 2>"$work/xvfb.log" &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) display <"$fifo" || fail "the X server did not start"
  export DISPLAY=:$display
}

# A private PulseAudio whose default source is a real (not monitor) source, "FakeMic".
start_pulse() {
  command -v pulseaudio >/dev/null || fail "pulseaudio is not installed"
  cat >"$work/pulse.pa" <<'EOF'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=micfeed.monitor source_properties=device.description=FakeMic
set-default-sink speaker
set-default-source mic
EOF
  # Daemonized, pulseaudio returns only once the server is up.
  pulseaudio -n -F "$work/pulse.pa" --exit-idle-time=-1 --daemonize=yes \
    --log-target="file:$work/pulse.log" || fail "PulseAudio did not start"
  pulse_started=1
}

# Plays WAV files into sinks of the private PulseAudio, each file after the name of its sink
# ("micfeed" a.wav [speaker b.wav ...]), all at once, and returns once every one has been
# played. The sound server plays them from its own memory and keeps their time itself, so a
# loaded machine cannot hold a player up: the microphone hears each recording whole and without
# a pause. (A player process that runs dry puts in pauses, and what it sends late is dropped.)
played_samples=0
play_into() {
  local names=() sinks=() sink name playing
  while (($# >= 2)); do
    played_samples=$((played_samples + 1))
    name=played-$played_samples
    pactl upload-sample "$2" "$name" || fail "$2 could not be loaded into the sound server"
    sink=$(pactl list short sinks | awk -v wanted="$1" '$2 == wanted { print $1 }')
    [[ -n $sink ]] || fail "the sound server has no sink $1"
    names+=("$name" "$1")
    sinks+=("$sink")
    shift 2
  done
  set -- "${names[@]}"
  while (($# >= 2)); do
    pactl play-sample "$1" "$2" || fail "the sound server could not play $1 into $2"
    shift 2
  done
  # What the server plays from memory is a sink input of its own driver; it goes once played.
  while playing=$(pactl list short sink-inputs |
    awk -v sinks=" ${sinks[*]} " '$4 == "play-memblockq.c" && index(sinks, " " $2 " ")') &&
    [[ -n $playing ]]; do
    ((deadline > SECONDS)) || fail "the sound server was still playing when the time ran out"
    sleep 0.05
  done
}

# The outside HTTP server; sets outside_url. Its requests are logged to $work/outside.log.
start_outside_server() {
  local fifo=$work/outside.fifo line
  mkfifo "$fifo"
  setsid "$outside_bin" "$work/outside.log" >"$fifo" 2>>"$work/outside.err" &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the outside server did not start"
  [[ $line =~ ^LISTENING\ ([0-9]+)$ ]] || fail "the outside server said: $line"
  outside_url=http://127.0.0.1:${BASH_REMATCH[1]}/
}

# The harness, standard error merged into standard output, as the leader of a process group.
# Only the harness writes to the pipe: the bus and the services it starts (the accessibility
# bus outlives the harness for a while) write to dbus.log, so the pipe ends with the harness.
start_harness() {
  coproc HARNESS {
    exec 3>&1 >"$work/dbus.log" 2>&1
    exec setsid dbus-run-session -- sh -c 'exec "$0" "$@" >&3 2>&3 3>&-' "$harness_bin" "$@"
  }
  harness_pid=$HARNESS_PID
  groups+=("$harness_pid")
  exec {harness_fd}<&"${HARNESS[0]}"
}

# Waits for the first line of the harness, among those seen so far or still to come, that
# matches the extended regular expression $1; sets matched and match (the groups).
await_line() {
  local pattern=$1 line status
  while IFS= read -r line; do
    if [[ $line =~ $pattern ]]; then
      matched=$line
      match=("${BASH_REMATCH[@]}")
      return 0
    fi
  done <"$seen_file"
  while :; do
    ((deadline > SECONDS)) || fail "timed out waiting for a line matching: $pattern"
    status=0
    IFS= read -r -t $((deadline - SECONDS)) line <&"$harness_fd" || status=$?
    ((status == 0)) || fail "the harness ended or the time ran out before a line matching: $pattern"
    printf '%s\n' "$line" >>"$seen_file"
    if [[ $line =~ $pattern ]]; then
      matched=$line
      match=("${BASH_REMATCH[@]}")
      return 0
    fi
  done
}

# A page's check passed: "REPORT <window> <check> PASS <detail>", from the command "report" or
# from the page's console; sets detail.
expect_pass() {
  local window=$1 check=$2
  await_line "(^|: CONSOLE LOG )REPORT $window $check (PASS|FAIL) ?(.*)$"
  [[ ${match[2]} == PASS ]] || fail "$window: $check failed: ${match[3]}"
  detail=${match[3]}
}

# Starts the harness again from folder $1 with the arguments that follow; sets launch_status.
second_launch() {
  local folder=$1
  shift
  launch_status=0
  (cd "$folder" && exec timeout $((deadline - SECONDS)) "$harness_bin" "$@") \
    >"$work/second.out" 2>&1 || launch_status=$?
}

# Reads the harness's output to its end (the end of every process holding it); sets
# exit_status to the harness's status.
await_exit() {
  local line status
  while :; do
    ((deadline > SECONDS)) || fail "the harness did not end in time"
    status=0
    IFS= read -r -t $((deadline - SECONDS)) line <&"$harness_fd" || status=$?
    ((status == 0)) || break
    printf '%s\n' "$line" >>"$seen_file"
  done
  ((status == 1)) || fail "the harness did not end in time"
  exit_status=0
  wait "$harness_pid" || exit_status=$?
}

# Ends the harness through a later launch with "--quit" and checks the exit: status 7, the exit
# request before the exit.
quit_harness() {
  second_launch "$work" --quit
  ((launch_status == 0)) || fail "the quitting launch ended with status $launch_status"
  await_line '^RUN ExitRequested$'
  await_line '^RUN Exit$'
  await_exit
  ((exit_status == 7)) || fail "the harness ended with status $exit_status, not 7"
  local requested ended
  requested=$(grep -n -m1 '^RUN ExitRequested$' "$seen_file" | cut -d: -f1)
  ended=$(grep -n -m1 '^RUN Exit$' "$seen_file" | cut -d: -f1)
  ((requested < ended)) || fail "the exit came before the exit request"
}
