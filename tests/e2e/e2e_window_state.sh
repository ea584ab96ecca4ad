#!/usr/bin/env bash
# The saved geometry of "main" is put back before it first shows, and written back at exit; an
# entry for the excluded "overlay" is ignored.
source "$(dirname "$0")/lib.sh"

mkdir -p "$data_dir"
state=$data_dir/.window-state.json
cat >"$state" <<'JSON'
{
  "main": {
    "x": 40,
    "y": 50,
    "width": 640,
    "height": 480,
    "maximized": false,
    "fullscreen": false,
    "decorations": true
  },
  "overlay": {
    "x": 0,
    "y": 0,
    "width": 900,
    "height": 900
  }
}
JSON

start_xvfb
start_harness
await_line '^RUN Ready$'
expect_pass main inner-size
[[ $detail == 640x480 ]] || fail "main shows at $detail, not at the saved 640x480"
expect_pass main position
[[ $detail == 40,50 ]] || fail "main shows at $detail, not at the saved 40,50"

quit_harness
grep -q '"width": 640' "$state" && grep -q '"height": 480' "$state" ||
  fail "the saved size of \"main\" changed: $(cat "$state")"
if grep -q '"overlay"' "$state"; then
  fail "the window state holds the excluded \"overlay\": $(cat "$state")"
fi
