#!/usr/bin/env bash
# A notification server that never answers holds neither the program nor its exit: on a session
# bus whose notification server (a server of the test's own) takes every call and answers none,
# the program starts, its notification thread goes into a call to that server, and SIGTERM then
# ends the program within a few seconds with status 0, the run marked healthy.
# Usage: e2e_quit_silent_notifications.sh <quillan-deruz> <outside server> <silent server>
program=$(realpath "$1")
silent_server=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
wrapper=$(realpath "$(dirname "$0")/with_silent_notification_server.sh")
data_dir=$XDG_DATA_HOME/com.vornik.quillan
# The exit may take this long: well under the 25 s a call to a silent server once waited, and
# twice that before the program let go.
exit_bound=8

start_xvfb
harness_bin=$wrapper
start_harness "$silent_server" "$program"
harness_bin=$program
await_line '^PID ([0-9]+)$'
program_pid=${match[1]}
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
# A second launch makes the running program tell the user; its notification thread asks the
# server, which never answers.
second_launch "$work" again
((launch_status == 0)) || fail "the second launch ended with status $launch_status"
await_line '^\[notify\] Quillan Deruz — Quillan Deruz is already running\.$'
await_line '^CALL (GetCapabilities|Notify)$'
grep -q '"running": "' "$data_dir/update-state.json" ||
  fail "the start was not counted: $(cat "$data_dir/update-state.json")"

terminated_at=$SECONDS
kill -TERM "$program_pid"
await_exit
took=$((SECONDS - terminated_at))
((exit_status == 0)) || fail "SIGTERM ended the program with status $exit_status, not 0"
((took <= exit_bound)) || fail "the program took $took s to end after SIGTERM"
grep -q '"running": null' "$data_dir/update-state.json" ||
  fail "the exit did not mark the run healthy: $(cat "$data_dir/update-state.json")"
echo "PASS (ended $took s after SIGTERM)"
