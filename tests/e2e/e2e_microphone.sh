#!/usr/bin/env bash
# A page in a window that was never shown (the overlay) opens the microphone of the own origin.
source "$(dirname "$0")/lib.sh"

start_pulse
start_xvfb
start_harness
await_line '^RUN Ready$'
expect_pass overlay microphone
[[ $detail == FakeMic ]] || fail "the microphone track is \"$detail\", not the default source FakeMic"

quit_harness
