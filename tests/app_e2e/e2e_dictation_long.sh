#!/usr/bin/env bash
# A dictation longer than one 30-second segment in the real program, set up as e2e_dictation.sh:
# about 40 s of speech between two presses of Alt+Space. The first segment goes to the service
# while the take is still being spoken, before the stop; after the stop only the rest is sent,
# and the pasted text is the two answers joined in the order spoken. The take's record ends done
# and its session folder is gone.
# Usage: e2e_dictation_long.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

SEGMENT_MS=30000
# Nine sentences of about four seconds each: one segment and a good part of a second.
make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog." 9
((spoken_ms > SEGMENT_MS + 3000)) || fail "the speech lasts only $spoken_ms ms"

start_dictation
set_gemini_answer "200 Part {n} of the long take."

xdotool key alt+space
await_capture 1
speak "$work/spoken.wav"
# The first segment was sealed and sent while the speech went on: the service has it before the
# take is stopped.
await_gemini_requests 1
(($(gemini_requests) == 1)) || fail "$(gemini_requests) requests before the stop, not 1"
request_audio 1 "$work/segment-0.wav"
echo "before the stop: one request, $audio_ms ms of audio"
# A segment ends on the take's clock; on a busy machine its last seconds are still on their way
# from the sound server then and open the next segment instead, so the first may hold less (the
# two together are checked below to hold every word), never more.
((audio_ms > SEGMENT_MS / 2 && audio_ms < SEGMENT_MS + 1000)) ||
  fail "the first request held $audio_ms ms, not one segment of $SEGMENT_MS ms"
xdotool key alt+space

await_target_line '^[0-9.]+ TEXT Part 1 of the long take\. Part 2 of the long take\.$'
await_record "$take_id" done inserted
await_record_session "$take_id"
await_session_gone "$session"
# Each segment was sent once: the assembly took the first one's text from the journal.
(($(gemini_requests) == 2)) || fail "the take cost $(gemini_requests) requests, not 2"
request_audio 2 "$work/segment-1.wav"
echo "after the stop: the rest, $audio_ms ms of audio"
# The two requests together are the speech, whole and in the order spoken.
sox "$work/segment-0.wav" "$work/segment-1.wav" "$work/segments.wav"
measure_wav "$work/segments.wav"
holds_speech "$spoken_ms" "the two segments together"
echo "the segments together: $speech_ms ms of speech, $sound_ms ms sounding ($spoken_ms ms spoken," \
  "$spoken_sound_ms ms sounding)"
echo "PASS"
