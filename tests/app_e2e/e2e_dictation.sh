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

start_dictation

# Takes one after another, each pasted at the cursor after the one before; each holds its own
# speech whole, none a moment of the one before.
field=
for how in toggle ptt toggle ptt; do
  field+="Dictation number $((takes + 1)) arrived."
  dictate_into_target "$how" "${field//./\\.}"
done

grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
echo "PASS"
