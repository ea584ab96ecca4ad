#!/usr/bin/env bash
# A call offer a run left on screen when it ended without closing it (a crash) is taken off by
# the next run: the program's notifier, on a private D-Bus session with a real notification
# server (dunst) on a private X server, shows a persistent tagged notification from one process
# that then ends at once, and a second process withdraws the tag. The notification is on screen
# after the first and gone after the second, and nothing of it is kept any more.
# Usage: e2e_kept_notifications.sh <notifier probe> <outside server>
source "$(dirname "$0")/lib.sh"
for tool in dunst dunstctl dbus-run-session; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
start_xvfb
kept=$work/runtime/kept-ids
cat >"$work/scenario.sh" <<'EOF2'
set -euo pipefail
probe=$1 kept=$2 limit=$3
displayed() { dunstctl count displayed 2>/dev/null || echo 0; }
await_displayed() {
  while [[ $(displayed) != "$1" ]]; do
    ((SECONDS < limit)) || { echo "FAIL: $(displayed) notifications on screen, not $1"; exit 1; }
    sleep 0.05
  done
}
[[ $("$probe" "$kept" show quillan.call) == SHOWN ]] || { echo "FAIL: the offer was not shown"; exit 1; }
await_displayed 1
[[ -s $kept/quillan.call.ids ]] || { echo "FAIL: the offer's id was not kept"; exit 1; }
echo "on screen after the first run"
[[ $("$probe" "$kept" withdraw quillan.call) == WITHDRAWN ]] || { echo "FAIL: no withdraw"; exit 1; }
await_displayed 0
[[ ! -e $kept/quillan.call.ids ]] || { echo "FAIL: the id is still kept"; exit 1; }
echo "taken off by the next run"
EOF2
output=$(timeout $((deadline - SECONDS)) dbus-run-session -- bash "$work/scenario.sh" \
  "$harness_bin" "$kept" $((deadline - SECONDS)) 2>"$work/scenario.err") ||
  fail "$output $(cat "$work/scenario.err")"
echo "$output"
echo "PASS"
