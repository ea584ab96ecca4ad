#!/usr/bin/env bash
# The program's recorder in the real web view records the fake microphone into WebM/Opus pieces
# that decode: the first take after the page loads (its worklet loading slowly), a take cut into
# segments, a silent take the speech meter reads as silent, and a take of a spoken recording
# whose speech keeps its length. The page (pages/recorder.html) loads the program's own modules.
source "$(dirname "$0")/lib.sh"

for tool in espeak-ng sox soxi pactl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# The speech alone, cut where it falls below the level the page counts as speech (2 % of full
# scale), then one second of silence: the speech has reached the recorder by the time the
# player returns, whatever the latency of the capture path.
espeak-ng -w "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."
sox "$work/spoken.wav" -r 48000 -c 1 "$work/speech.wav" \
  silence 1 0 2% reverse silence 1 0 2% reverse
speech_ms=$(soxi -D "$work/speech.wav" | awk '{ printf "%d", $1 * 1000 + 0.5 }')
sox "$work/speech.wav" "$work/played.wav" pad 0 1
((speech_ms > 2000)) || fail "the spoken recording is only $speech_ms ms long"

start_pulse
start_xvfb
start_harness --page recorder.html
await_line '^RUN Ready$'
await_line '^\[shell\] window "main" loaded (.*)$'
[[ ${match[1]} == quillan://localhost/recorder.html ]] ||
  fail "the harness opened ${match[1]} in the main window, not the page named by --page"
expect_pass main recorder-type
expect_pass main one-second-take
echo "one-second take: $detail"
expect_pass main segmented-take
echo "segmented take: $detail"
expect_pass main silent-take
echo "silent take: $detail"
expect_pass main speech-recording
play_into micfeed "$work/played.wav"
second_launch "$work" --probe "--speech-ms=$speech_ms"
((launch_status == 0)) || fail "the probing launch ended with status $launch_status"
expect_pass main speech-take
echo "speech take: $detail"
expect_pass main first-piece-decodes
echo "first piece: $detail"
expect_pass main recorder-done

quit_harness
