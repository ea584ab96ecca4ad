#!/usr/bin/env bash
# Dictation in the real program, end to end: under a private X server managed by openbox, with
# a private PulseAudio whose microphone plays a spoken recording and a fake Gemini on loopback
# (its address through QUILLAN_GEMINI_URL, the key and a Gemini model in settings.json), another
# application's text field in front:
#   - Alt+Space, speech, Alt+Space: the service's answer is pasted into that field, the take's
#     journal record ends done with outcome "inserted", its session folder is gone, and the
#     service got one request carrying the take's audio;
#   - the same with push-to-talk: Alt+R held while speaking, then released;
#   - four such takes in a row, each holding its own speech whole and nothing of the one before.
# Usage: e2e_dictation.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."

start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
start_program
start_target

# One take; $1 is how it ends ("toggle" or "ptt"), $2 the text the field must then hold.
takes=0
dictate() {
  local how=$1 wanted=$2 requests
  requests=$(gemini_requests)
  takes=$((takes + 1))
  if [[ $how == toggle ]]; then
    xdotool key alt+space
  else
    xdotool keydown alt+r
  fi
  await_capture "$takes"
  speak "$work/spoken.wav"
  if [[ $how == toggle ]]; then
    xdotool key alt+space
  else
    xdotool keyup r keyup alt
  fi
  await_target_line "^[0-9.]+ TEXT $wanted\$"
  await_record "$take_id" done inserted
  await_record_session "$take_id"
  await_session_gone "$session"
  (($(gemini_requests) == requests + 1)) ||
    fail "the take cost $(($(gemini_requests) - requests)) transcription requests, not 1"
  request=$(grep '^GEMINI ' "$work/outside.log" | tail -n 1)
  [[ $request == *" model=$GEMINI_MODEL mime=audio/webm;codecs=opus "* ]] ||
    fail "the request was not a WebM take for $GEMINI_MODEL: $request"
  # The speech went out whole, and nothing from before the take with it.
  request_audio $((requests + 1)) "$work/take-$takes.wav"
  holds_speech "$spoken_ms" "the $how take's request"
  echo "take $takes: $speech_ms ms of speech, $sound_ms ms sounding, in $audio_ms ms of audio" \
    "($spoken_ms ms spoken, $spoken_sound_ms ms sounding)"
  echo "$how take $take_id pasted"
}

# Takes one after another, each pasted at the cursor after the one before; each holds its own
# speech whole, none a moment of the one before.
field=
for how in toggle ptt toggle ptt; do
  field+="Dictation number $((takes + 1)) arrived."
  dictate "$how" "${field//./\\.}"
done

grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
echo "PASS"
