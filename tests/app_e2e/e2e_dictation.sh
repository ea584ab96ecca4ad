#!/usr/bin/env bash
# Dictation in the real program, end to end: under a private X server managed by openbox, with
# a private PulseAudio whose microphone plays a spoken recording and a fake Gemini on loopback
# (its address through QUILLAN_GEMINI_URL, the key and a Gemini model in settings.json), another
# application's text field in front:
#   - Alt+Space, speech, Alt+Space: the service's answer is pasted into that field, the take's
#     journal record ends done with outcome "inserted", its session folder is gone, and the
#     service got one request carrying the take's audio;
#   - the same with push-to-talk: Alt+R held while speaking, then released;
#   - four such takes in a row, each holding its own speech whole and nothing of the one before;
#   - a target that reads its paste late (stopped as the keys arrive, resumed 1.5 s later): it
#     pastes the dictation, and the user's own clipboard text comes back only after;
#   - the stopping Alt+Space held down until well after the text is back: the paste waits for
#     the keys to come up (while a shortcut's key is down its grab takes every key) and lands.
# Usage: e2e_dictation.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."

start_dictation

# Takes one after another, each pasted at the cursor after the one before; each holds its own
# speech whole, none a moment of the one before.
field=
for how in toggle ptt toggle ptt; do
  field+="Dictation number $((takes + 1)) arrived."
  dictate_into_target "$how" "${field//./\\.}"
done

# Starts a take with Alt+Space and speaks into it, leaving the stop to the caller; the field is
# to gain the next sentence, and `requests` holds the count of requests before it.
speak_into_a_take() {
  field+="Dictation number $((takes + 1)) arrived."
  requests=$(gemini_requests)
  takes=$((takes + 1))
  xdotool key alt+space
  await_capture "$takes"
  speak "$work/spoken.wav"
}

# The target stopped from before the keys until 1.5 s after the request (well past the 700 ms
# after which a clipboard used to come back whatever had happened): what it pastes on waking is
# the dictation. The stall is the fault itself, so it is slept, not awaited.
own_copy="the user's own copy"
printf '%s' "$own_copy" | xclip -selection clipboard -i
target_pid=$(xdotool getwindowpid "$target_window")
speak_into_a_take
kill -STOP "$target_pid"
xdotool key alt+space
await_gemini_requests $((requests + 1))
sleep 1.5
kill -CONT "$target_pid"
await_target_line "^[0-9.]+ TEXT ${field//./\\.}\$"
settle_takes "$take_id"
while [[ $(xclip -selection clipboard -o 2>/dev/null) != "$own_copy" ]]; do
  ((deadline > SECONDS)) ||
    fail "the user's clipboard never came back: $(xclip -selection clipboard -o 2>&1)"
  pump_harness
done
echo "a stalled target pasted the dictation; the user's clipboard came back after"

# Alt+Space pressed to stop and held for a second after the request: the paste must not go while
# the shortcut's grab would take the keys. Held for a while on purpose, so slept.
speak_into_a_take
xdotool keydown alt keydown space
await_gemini_requests $((requests + 1))
sleep 1
xdotool keyup space keyup alt
await_target_line "^[0-9.]+ TEXT ${field//./\\.}\$"
settle_takes "$take_id"
echo "a stop held down until the text was back: pasted once the keys were up"

grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
echo "PASS"
