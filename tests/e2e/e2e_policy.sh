#!/usr/bin/env bash
# The page policy and the navigation rule: a script or a connection to an outside address is
# blocked, no window opens, and navigations away from the own origin (to http:// and to
# file://, which is what a dropped file becomes) are refused while the page stays.
source "$(dirname "$0")/lib.sh"

start_xvfb
start_outside_server
export QUILLAN_E2E_OUTSIDE_URL=$outside_url
start_harness
await_line '^RUN Ready$'

expect_pass main outside-script-blocked
expect_pass main outside-fetch-blocked
expect_pass main window-open-refused
expect_pass main navigation-attempted
await_line "refused a navigation of window \"main\" to ${outside_url//./\\.}page\\.html"
second_launch "$work" --probe
((launch_status == 0)) || fail "the probing launch ended with status $launch_status"
expect_pass main still-on-own-page-1

# WebKit itself refuses a page's navigation to a local file, before the shell is asked.
expect_pass main file-navigation-attempted
second_launch "$work" --probe
expect_pass main still-on-own-page-2

# The policy stops every request before it leaves: the outside server was never asked.
if [[ -s $work/outside.log ]]; then
  fail "the outside server was reached: $(cat "$work/outside.log")"
fi

quit_harness
