#!/usr/bin/env bash
# Runs a command on a session bus whose notification server never answers (a server of the
# test's own that owns the name first, so no real one is started by D-Bus activation). Prints
# "PID <pid>" (the command's, which keeps this process's id) and then the server's lines, so
# the test reads the program's lines and the calls it made from one stream.
# Usage: with_silent_notification_server.sh <silent server> <command> [arguments...]
set -euo pipefail
server=$1
shift
fifo=$(mktemp -u)
mkfifo "$fifo"
"$server" >"$fifo" &
exec 4<"$fifo"
rm -f "$fifo"
IFS= read -r -t 20 first <&4 || { echo "the silent notification server did not start" >&2; exit 1; }
[[ $first == OWNED ]] || { echo "the silent notification server said: $first" >&2; exit 1; }
cat <&4 &
exec 4<&-
echo "PID $$"
exec "$@"
