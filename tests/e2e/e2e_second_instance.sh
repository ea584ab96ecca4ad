#!/usr/bin/env bash
# A second launch hands its arguments (program path first) and working folder to the running
# instance and ends with status 0; the running one gets them on its main thread. At exit the
# window state is written for "main" and never for "overlay".
source "$(dirname "$0")/lib.sh"

start_xvfb
start_harness
await_line '^RUN Ready$'
# "main" starts hidden; once its page has shown it, it has a place to keep.
expect_pass main window-show

mkdir "$work/elsewhere"
second_launch "$work/elsewhere" --hello "two words"
((launch_status == 0)) || fail "the second launch ended with status $launch_status"
[[ ! -s $work/second.out ]] || fail "the second launch printed: $(cat "$work/second.out")"
await_line '^SECOND-INSTANCE (\[.*\]) (.*)$'
expected_args=$(printf '["%s","--hello","two words"]' "$harness_bin")
[[ ${match[1]} == "$expected_args" ]] || fail "handed-over arguments: ${match[1]}"
[[ ${match[2]} == "$work/elsewhere" ]] || fail "handed-over folder: ${match[2]}"

quit_harness
state=$data_dir/.window-state.json
[[ -f $state ]] || fail "no window state was written"
grep -q '"main"' "$state" || fail "the window state has no \"main\": $(cat "$state")"
if grep -q '"overlay"' "$state"; then
  fail "the window state holds the excluded \"overlay\": $(cat "$state")"
fi
