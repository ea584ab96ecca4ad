#!/usr/bin/env bash
# Runs a command on a session bus that has a notification server (dunst, started by D-Bus
# activation on the first notification), with every Notify call written to standard output
# too, so the test reads the program's lines and its notifications from one stream.
# Usage: with_notification_server.sh <command> [arguments...]
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$fifo" 2>&1 &
exec 4<"$fifo"
rm -f "$fifo"
# The monitor's first line (its own name on the bus) says it is listening.
IFS= read -r -t 20 first <&4 || { echo "the D-Bus monitor did not start" >&2; exit 1; }
cat <&4 &
exec 4<&-
exec "$@"
