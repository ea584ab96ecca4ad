#!/usr/bin/env bash
# The notes in the real program's main window, driven by the keyboard only, under a private X
# server managed by openbox, with a private PulseAudio whose microphone plays a spoken recording
# and a fake Gemini on loopback:
#   - a dictated shortcut take, started while the main window is in front, becomes a note that
#     reaches the window ("note-added") and is listed as a card;
#   - Tab to the card and Enter open it; the text typed into the editor and saved with Ctrl+Enter
#     lands in notes.json, and so does a new title typed after Enter on the title;
#   - "Continue recording" with the fake microphone appends the second transcript to that note;
#   - Delete, confirmed, empties notes.json;
#   - the vocabulary review, opened from the top bar's badge, adds the term left in its editor to
#     the custom vocabulary and rejects the one deleted from it.
# Usage: e2e_notes.sh <quillan-deruz> <outside server> <text target>
target_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

notes_file=$data_dir/notes.json
vocab_file=$data_dir/vocab_learning.json

make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."

# The main window in front and holding the keyboard: a notification popping up may have taken
# the focus from it.
front_main() {
  local window
  window=$(xdotool search --name '^Quillan-Deruz$' | head -n 1)
  [[ -n $window ]] || fail "the main window was not found"
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  await_active_window "$window"
}

keys() {
  front_main
  xdotool key --delay 80 "$@"
}

type_text() {
  front_main
  xdotool type --delay 40 "$1"
}

# Waits until the file $1 holds the text $2 (fixed), or, with $3 = "absent", no longer holds it.
await_file_text() {
  local file=$1 text=$2 want=${3:-present}
  while :; do
    if [[ -f $file ]] && grep -qF -- "$text" "$file"; then
      [[ $want == present ]] && return 0
    else
      [[ $want == absent ]] && return 0
    fi
    ((deadline > SECONDS)) || fail "$(basename "$file") never had '$text' $want: $(cat "$file" 2>&1)"
    pump_harness
  done
}

# Waits until a recording session folder of the main window's "Continue recording" exists; sets
# append_session.
await_append_session() {
  local meta
  while :; do
    for meta in "$data_dir"/recordings/*/session.json; do
      if [[ -f $meta ]] && grep -q '"source": "note-append"' "$meta"; then
        append_session=$(basename "$(dirname "$meta")")
        return 0
      fi
    done
    ((deadline > SECONDS)) || fail "no note-append session was opened: $(ls -R "$data_dir/recordings" 2>&1)"
    pump_harness
  done
}

start_pulse
start_xvfb
start_openbox
start_fake_gemini
write_settings
# Signed in, as a remembered earlier sign-in leaves it, so that the main window shows the notes
# and not the sign-in panel.
write_signed_in_session e2e-notes
# Two corrections the user made twice each, so the window offers them for review.
cat >"$vocab_file" <<'JSON'
{
  "candidates": [
    {"from": "grafanna", "to": "Grafana", "count": 2, "status": "pending"},
    {"from": "postgress", "to": "Postgres", "count": 2, "status": "pending"}
  ]
}
JSON

start_program
await_line 'main window is listening'
# The first start shows the welcome flow over the page; its first control skips it.
keys Return

# ---- A dictated take becomes a card -------------------------------------------------------------

set_gemini_answer "200 Dictation number {n} arrived."
xdotool key alt+space
await_capture 1
speak "$work/spoken.wav"
xdotool key alt+space
await_line '\[quillan\] note ([0-9a-f-]+) listed'
note_id=${match[1]}
await_file_text "$notes_file" "\"id\": \"$note_id\""
grep -qF '"transcription": "Dictation number' "$notes_file" || fail "the note holds another text: $(cat "$notes_file")"
echo "take became note $note_id, listed in the main window"

# The top bar's gear, the vocabulary badge and "Log out", then the card.
keys Tab Tab Tab Tab Return
await_line "\\[quillan\\] note $note_id opened"

# ---- Edit, save and rename ---------------------------------------------------------------------

# The editor has the focus with the caret at the end.
type_text " Edited by hand."
keys ctrl+Return
await_file_text "$notes_file" 'arrived. Edited by hand."'
echo "edited text saved"

# Back from the editor past Save and Cancel (disabled again) to the title, where Enter opens its
# field with the title selected.
keys shift+Tab Return
keys ctrl+a
type_text "Renamed note"
keys Return
await_file_text "$notes_file" '"userTitle": "Renamed note"'
echo "note retitled"

# ---- Continue recording ------------------------------------------------------------------------

set_gemini_answer "200 Appended words number {n}."
# From the title: the editor, Delete, then "Continue recording".
keys Tab Tab Tab Return
await_append_session
speak "$work/spoken.wav"
keys Return
await_file_text "$notes_file" 'Edited by hand.\n\nAppended words number'
await_session_gone "$append_session"
grep -qF '"userTitle": "Renamed note"' "$notes_file" || fail "the append lost the title: $(cat "$notes_file")"
(($(grep -c '"id":' "$notes_file") == 1)) || fail "the append made another note: $(cat "$notes_file")"
echo "second take appended to the note"

# ---- Delete ------------------------------------------------------------------------------------

# The focus stayed on "Continue recording"; Delete is just before it. Its question takes the
# focus on Cancel; Delete follows.
keys shift+Tab Return
keys Tab Return
await_file_text "$notes_file" "$note_id" absent
[[ $(tr -d ' \n' <"$notes_file") == "[]" ]] || fail "notes.json is not empty: $(cat "$notes_file")"
echo "note deleted"

# ---- Vocabulary review -------------------------------------------------------------------------

# The dialog is gone and no card is left: the record button has the focus. Back from it past
# "Log out" to the badge.
keys shift+Tab shift+Tab Return
# The editor holds "Grafana, Postgres"; only Grafana is kept.
keys ctrl+a
type_text "Grafana"
# "Not terms", then "Add to vocabulary".
keys Tab Tab Return
await_setting_text() {
  await_file_text "$settings_file" "$1"
}
await_setting_text '"customVocabulary": "Grafana"'
await_file_text "$vocab_file" '"status": "pending"' absent
tr -d ' \n' <"$vocab_file" | grep -qF '"from":"grafanna","to":"Grafana","count":2,"status":"accepted"' ||
  fail "Grafana was not accepted: $(cat "$vocab_file")"
tr -d ' \n' <"$vocab_file" | grep -qF '"from":"postgress","to":"Postgres","count":2,"status":"rejected"' ||
  fail "Postgres was not rejected: $(cat "$vocab_file")"
echo "vocabulary: Grafana accepted, Postgres rejected"

grep -qF "$GEMINI_KEY" "$data_dir/quillan.log" && fail "the key was written to the log"
echo "PASS"
