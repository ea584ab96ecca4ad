#!/usr/bin/env bash
# Through the real shell: the script API in every page, command calls and their rejections,
# the access rule for built-in commands, showing a hidden window from its page, events between
# the windows and from a worker thread, and a window whose page may call nothing.
source "$(dirname "$0")/lib.sh"

start_xvfb
start_harness
await_line '^RUN Ready$'

for check in api-namespaces own-origin invoke-echo invoke-proxy-args invoke-rejects-with-sentence unknown-command \
  invalid-args builtin-refused builtin-not-available window-show event-roundtrip emit-to \
  backend-event page-stream page-file unlisten main-done; do
  expect_pass main "$check"
done
# With nothing saved, "main" opens centred: 800x600 on the 1280x800 screen.
expect_pass main position
[[ $detail == 240,100 ]] || fail "main opened at $detail, not centred at 240,100"
expect_pass overlay api-namespaces
expect_pass other all-calls-refused
if grep -q 'REPORT other other-ran' "$seen_file"; then
  fail "the page of the window \"other\" reached the command \"report\""
fi

quit_harness
