# shellcheck shell=bash
# What the dictation tests and the dictation benchmark share, sourced after tests/e2e/lib.sh: a
# window manager that leaves the program's shortcuts alone, a fake Gemini on loopback (the
# outside server with an answer file), the settings that send every take to it, another
# application's text field to paste into, spoken recordings played into the fake microphone,
# and the program's own traces of a take (the overlay's console lines, the journal record, the
# session folder).
# Needs: $target_bin (the text target, tests/e2e/text_target.cpp).

for tool in openbox xdotool xprop espeak-ng sox soxi pactl gst-launch-1.0 base64; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

data_dir=$XDG_DATA_HOME/com.vornik.quillan
settings_file=$data_dir/settings.json
answer_file=$work/gemini.answer
target_file=$work/target.out
# Any key does for the fake service; it must never reach the log.
GEMINI_KEY=AIzaE2eDictationKey0123456789abcdefgh
GEMINI_MODEL=gemini-3.5-flash
export QUILLAN_WEB_CONSOLE=1

# openbox with no key or mouse bindings: its defaults take Alt+Space for the window menu. It
# runs the start-up command once it manages the screen.
start_openbox() {
  local fifo=$work/openbox.fifo line
  cat >"$work/openbox.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
EOF
  mkfifo "$fifo"
  setsid openbox --sm-disable --config-file "$work/openbox.xml" \
    --startup "sh -c 'echo managing >$fifo'" >"$work/openbox.log" 2>&1 &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "openbox did not start"
}

# The fake Gemini; sets gemini_url, gemini_port and gemini_group (its process group). The service
# answers as the answer file says when asked.
start_fake_gemini() {
  local fifo=$work/outside.fifo line
  set_gemini_answer "200 Dictation number {n} arrived."
  mkfifo "$fifo"
  setsid "$outside_bin" "$work/outside.log" "$answer_file" >"$fifo" 2>>"$work/outside.err" &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the fake Gemini did not start"
  [[ $line =~ ^LISTENING\ ([0-9]+)$ ]] || fail "the fake Gemini said: $line"
  gemini_url=http://127.0.0.1:${BASH_REMATCH[1]}
  gemini_port=${BASH_REMATCH[1]}
  gemini_group=${groups[-1]}
  # Every outside address of the program points at it, so nothing leaves this computer.
  export QUILLAN_GEMINI_URL=$gemini_url QUILLAN_PROXY_URL=$gemini_url
}

# Stops the fake Gemini and waits until its port refuses connections.
stop_fake_gemini() {
  kill -TERM -- "-$gemini_group" 2>/dev/null || true
  wait "$gemini_group" 2>/dev/null || true
  while (exec 3<>"/dev/tcp/127.0.0.1/$gemini_port") 2>/dev/null; do
    ((deadline > SECONDS)) || fail "the fake Gemini kept its port"
    sleep 0.1
  done
}

# Starts the fake Gemini again on the port the program was given.
restart_fake_gemini() {
  local fifo=$work/gemini-again.$SECONDS.fifo line
  mkfifo "$fifo"
  OUTSIDE_SERVER_PORT=$gemini_port setsid "$outside_bin" "$work/outside.log" "$answer_file" \
    >"$fifo" 2>>"$work/outside.err" &
  groups+=("$!")
  gemini_group=$!
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the fake Gemini did not start again"
  [[ $line == "LISTENING $gemini_port" ]] || fail "the fake Gemini came back as: $line"
}

# "<status> <text>", "{n}" standing for the request's number.
set_gemini_answer() {
  printf '%s\n' "$1" >"$answer_file.tmp"
  mv "$answer_file.tmp" "$answer_file"
}

# How many transcription requests the fake Gemini has had.
gemini_requests() {
  grep -c '^GEMINI ' "$work/outside.log" 2>/dev/null || true
}

# Waits until the fake Gemini has had $1 transcription requests.
await_gemini_requests() {
  while (($(gemini_requests) < $1)); do
    ((deadline > SECONDS)) || fail "the fake Gemini got $(gemini_requests) requests, not $1"
    pump_harness
  done
}

# Decodes the WebM/Opus file $1 to the WAV file $2; sets audio_ms (its length), speech_ms
# (from its first to its last sample above 2 % of full scale, the measure make_speech cuts the
# spoken recording to) and sound_ms (what is left once every quiet stretch is taken out, as
# sound_of measures it).
decode_webm() {
  local webm=$1 wav=$2
  gst-launch-1.0 -q filesrc location="$webm" ! matroskademux ! opusdec ! audioconvert ! \
    audio/x-raw,format=S16LE ! wavenc ! filesink location="$wav" >"$wav.log" 2>&1 ||
    fail "$webm does not decode: $(cat "$wav.log")"
  measure_wav "$wav"
}

measure_wav() {
  audio_ms=$(soxi -D "$1" | awk '{ printf "%d", $1 * 1000 + 0.5 }')
  sox "$1" "$1.speech.wav" silence 1 0 2% reverse silence 1 0 2% reverse
  speech_ms=$(soxi -D "$1.speech.wav" | awk '{ printf "%d", $1 * 1000 + 0.5 }')
  sound_ms=$(sound_of "$1")
}

# The ms of the WAV file $1 that sound: every stretch of 10 ms or more below 2 % of full scale
# taken out, wherever it is.
sound_of() {
  sox "$1" "$1.sound.wav" silence 1 0.01 2% -1 0.01 2%
  soxi -D "$1.sound.wav" | awk '{ printf "%d", $1 * 1000 + 0.5 }'
}

# Fails unless the last decoded audio ($2 says what it is) holds the speech of $1 ms whole and
# nothing else audible. Nothing cut off: it runs from its first to its last sound at least as
# long as the speech. Nothing added (no sound from before the take, no piece twice): it sounds
# no longer than the speech, give or take what the Opus coding moves across the threshold.
# Nothing dropped: it sounds not much shorter either. A pause alone is no fault: a web view or a
# capture held up for a moment puts in a pause that was never spoken, and the speech after it
# is whole.
holds_speech() {
  local allowed=$((150 + spoken_sound_ms / 100))
  ((speech_ms >= $1 - 150)) ||
    fail "$2 holds $speech_ms ms from its first to its last sound, not the $1 ms spoken ($audio_ms ms in all)"
  ((sound_ms >= spoken_sound_ms - 2 * allowed && sound_ms <= spoken_sound_ms + allowed)) ||
    fail "$2 sounds for $sound_ms ms, the speech for $spoken_sound_ms ms ($speech_ms ms from first to last sound)"
  ((speech_ms <= $1 + 1500)) ||
    fail "$2 holds $speech_ms ms from its first to its last sound, far more than the $1 ms spoken"
}

# The audio of the fake Gemini's request $1, decoded to the WAV file $2, as decode_webm.
request_audio() {
  base64 -d "$answer_file.$1.b64" >"$2.webm" || fail "request $1 carried no base64 audio"
  decode_webm "$2.webm" "$2"
}

# A remembered earlier sign-in, so that the main window runs its whole launch (the start-up sweep
# included) past the sign-in panel (the sign-in has its own test, e2e_sign_in.sh).
write_session() {
  mkdir -p "$data_dir"
  cat >"$data_dir/session.json" <<'JSON'
{"email": "ada@deruz.com", "name": "Ada", "pictureUrl": null, "remember": true,
 "idToken": "eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln", "idTokenExpiresAt": 4102444800,
 "refreshToken": "1//e2e-recovery"}
JSON
  chmod 600 "$data_dir/session.json"
}

main_window_id() {
  xwininfo -name Quillan-Deruz 2>/dev/null | awk '/Window id:/ { print $4; exit }'
}

# Waits until the main window is mapped and the active window.
await_main_window_active() {
  local id
  while :; do
    id=$(main_window_id)
    if [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' &&
      [[ $(active_window) == "$((id))" ]]; then
      return 0
    fi
    ((deadline > SECONDS)) || fail "the main window was never shown and active"
    pump_harness
  done
}

# The transcription of the note made from recording $1, or nothing.
note_text_of() {
  [[ -f $data_dir/notes.json ]] || return 0
  jq -r --arg id "$1" '.[] | select(.recordingId == $id) | .transcription' "$data_dir/notes.json" \
    2>/dev/null || true
}

notes_hold() {
  [[ -f $data_dir/notes.json ]] && grep -qF -- "$1" "$data_dir/notes.json"
}

# Waits until notes.json holds the text $1.
await_note() {
  until notes_hold "$1"; do
    ((deadline > SECONDS)) || fail "notes.json never held \"$1\": $(cat "$data_dir/notes.json" 2>&1)"
    pump_harness
  done
}

# The settings of a user with their own Gemini key: every take goes straight to the fake.
write_settings() {
  mkdir -p "$data_dir"
  chmod 700 "$data_dir"
  cat >"$settings_file" <<EOF
{
  "geminiApiKey": "$GEMINI_KEY",
  "modelName": "$GEMINI_MODEL"
}
EOF
}

# A remembered earlier sign-in as it leaves session.json, so that the launch goes past the
# sign-in panel; $1 names its refresh token.
write_signed_in_session() {
  mkdir -p "$data_dir"
  chmod 700 "$data_dir"
  cat >"$data_dir/session.json" <<JSON
{"email": "ada@deruz.com", "name": "Ada", "pictureUrl": null, "remember": true,
 "idToken": "eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln", "idTokenExpiresAt": 4102444800,
 "refreshToken": "1//$1"}
JSON
}

# Another application with one text field, in front; sets target_window. Its lines go to
# $target_file, each stamped with the wall-clock time it arrived ("<seconds.micro> TEXT ...").
start_target() {
  : >"$target_file"
  # shellcheck disable=SC2016 # the loop's own shell expands these
  setsid bash -c '"$0" "Dictation target" | while IFS= read -r line; do
      printf "%s %s\n" "$EPOCHREALTIME" "$line"; done >"$1"' "$target_bin" "$target_file" &
  groups+=("$!")
  await_target_line '^[0-9.]+ READY ([0-9]+)$'
  target_window=${match[1]}
  await_active_window "$target_window"
}

# Reads what the harness has written meanwhile into the lines seen, waiting at most 50 ms for
# it: the pause of every wait here that watches something else, so that the program never
# blocks on a full pipe and its lines are there to look at afterwards.
pump_harness() {
  local line status=0
  IFS= read -r -t 0.05 line <&"$harness_fd" || status=$?
  if ((status > 128)) && [[ -n $line ]]; then
    # A line cut by the pause is read to its end.
    local rest
    IFS= read -r -t $((deadline > SECONDS ? deadline - SECONDS : 1)) rest <&"$harness_fd" || true
    line+=$rest
    status=0
  fi
  if ((status == 0)); then
    printf '%s\n' "$line" >>"$seen_file"
  elif ((status <= 128)); then
    # The harness has ended: nothing more to read, only time to let pass.
    sleep 0.05
  fi
}

# Waits for the first line of the target matching $1 (after the stamp); sets matched, match and
# target_stamp (the arrival time in seconds).
await_target_line() {
  local pattern=$1 line
  while :; do
    while IFS= read -r line; do
      if [[ $line =~ $pattern ]]; then
        matched=$line
        match=("${BASH_REMATCH[@]}")
        target_stamp=${line%% *}
        return 0
      fi
    done <"$target_file"
    ((deadline > SECONDS)) || fail "the text target never said: $pattern ($(tail -n 3 "$target_file"))"
    pump_harness
  done
}

# The X window the window manager says is active, in decimal.
active_window() {
  xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | awk '{ print $NF }' | xargs printf '%d\n' 2>/dev/null || true
}

await_active_window() {
  while [[ $(active_window) != "$1" ]]; do
    ((deadline > SECONDS)) || fail "window $1 never became active (active: $(active_window))"
    pump_harness
  done
}

# A spoken recording for the fake microphone, file $1 from the text $2: the speech alone at
# 48 kHz, cut where it falls below the level the page counts as speech, then one second of
# silence, so that the speech has reached the recorder by the time the player returns. $3, when
# given, is how many times the speech is said; $4 the seconds of silence after it (1). Sets
# spoken_ms (the speech alone) and spoken_sound_ms (how long it sounds, as sound_of measures it).
make_speech() {
  local out=$1 text=$2 times=${3:-1} pad=${4:-1}
  espeak-ng -w "$work/espeak.wav" "$text"
  sox "$work/espeak.wav" -r 48000 -c 1 "$work/speech-once.wav" \
    silence 1 0 2% reverse silence 1 0 2% reverse
  if ((times > 1)); then
    sox "$work/speech-once.wav" "$work/speech-many.wav" repeat $((times - 1))
  else
    cp "$work/speech-once.wav" "$work/speech-many.wav"
  fi
  spoken_ms=$(soxi -D "$work/speech-many.wav" | awk '{ printf "%d", $1 * 1000 + 0.5 }')
  spoken_sound_ms=$(sound_of "$work/speech-many.wav")
  sox "$work/speech-many.wav" "$out" pad 0 "$pad"
}

# Plays a recording into the fake microphone and returns once it has been played.
speak() {
  play_into micfeed "$1"
}

# The program with its settings; waits until the overlay listens for the shortcuts.
start_program() {
  start_harness "$@"
  await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
  await_line 'overlay is listening for the shortcuts'
  grep -q 'failed to register' "$seen_file" && fail "a shortcut was not registered"
  program_pid=$(pgrep -s "$(ps -o sid= -p "$harness_pid" | tr -d ' ')" -x "$(basename "$harness_bin")" | head -n1 || true)
  [[ -n $program_pid ]] || fail "the program's process was not found"
}

# Waits until the overlay's take number $1 (of this program's run) has its first audio; sets
# take_id and capture_ms (the wall-clock time of that audio, in ms).
await_capture() {
  local line
  await_count 'captures audio since' "$1"
  line=$(grep -F 'captures audio since' "$seen_file" | sed -n "$1p")
  [[ $line =~ overlay\ take\ ([0-9a-f-]+|null)\ captures\ audio\ since\ ([0-9]+) ]] ||
    fail "not a capture line: $line"
  take_id=${BASH_REMATCH[1]}
  capture_ms=${BASH_REMATCH[2]}
  [[ $take_id != null ]] || fail "the take has no recording id"
}

# Lines the harness has written so far that hold $1.
count_lines() {
  grep -cF -- "$1" "$seen_file" || true
}

# Reads one more line of the harness.
await_new_line() {
  local line status=0
  ((deadline > SECONDS)) || fail "the time ran out"
  IFS= read -r -t $((deadline - SECONDS)) line <&"$harness_fd" || status=$?
  ((status == 0)) || fail "the harness ended or the time ran out"
  printf '%s\n' "$line" >>"$seen_file"
}

# Waits until the harness has written $2 lines holding $1.
await_count() {
  while (($(count_lines "$1") < $2)); do await_new_line; done
}

record_file() {
  echo "$data_dir/pipeline/$1.json"
}

# The value of the text field $2 of the journal record of take $1, or nothing.
record_field() {
  local file
  file=$(record_file "$1")
  [[ -f $file ]] || return 0
  sed -n "s/^  \"$2\": \"\\([^\"]*\\)\",\\{0,1\\}\$/\\1/p" "$file"
}

# Waits until the journal record of take $1 names its session; sets session.
await_record_session() {
  while session=$(record_field "$1" sessionId) && [[ -z $session ]]; do
    ((deadline > SECONDS)) || fail "the record of $1 never named a session: $(cat "$(record_file "$1")" 2>&1)"
    pump_harness
  done
}

# Waits until the journal record of take $1 is in stage $2 (and, when given, outcome $3).
await_record() {
  local id=$1 stage=$2 outcome=${3:-}
  while [[ $(record_field "$id" stage) != "$stage" ||
    (-n $outcome && $(record_field "$id" outcome) != "$outcome") ]]; do
    ((deadline > SECONDS)) || fail "the record of $id never reached $stage $outcome: $(cat "$(record_file "$id")" 2>&1)"
    pump_harness
  done
}

session_folder() {
  echo "$data_dir/recordings/$1"
}

# Waits until the session folder $1 is gone.
await_session_gone() {
  while [[ -e $(session_folder "$1") ]]; do
    ((deadline > SECONDS)) || fail "session $1 is still on disk: $(ls -l "$(session_folder "$1")")"
    pump_harness
  done
}

# The size of the open segment $part, 0 while it does not exist.
part_size() { stat -c %s "$part" 2>/dev/null || echo 0; }

# Once the speech has reached the recorder, it is on disk at the latest two one-second pieces
# later: waits until the open segment $part has grown twice.
await_speech_on_disk() {
  local before
  for _ in 1 2; do
    before=$(part_size)
    while (($(part_size) <= before)); do
      ((deadline > SECONDS)) || fail "the take's open segment stopped growing at $before bytes"
      pump_harness
    done
  done
}

# Starts the program's take number $1 with Alt+Space, speaks the spoken recording into it, waits
# until the speech is on disk and kills the program with SIGKILL in the middle of the take; sets
# killed_take, killed_session and part (the take's open segment).
dictate_until_killed() {
  xdotool key alt+space
  await_capture "$1"
  killed_take=$take_id
  speak "$work/spoken.wav"
  await_record_session "$killed_take"
  killed_session=$session
  part=$(session_folder "$killed_session")/000000.seg.part
  await_speech_on_disk
  kill -KILL "$program_pid"
  await_exit
}

# One take of the spoken recording $work/spoken.wav into the text target; $1 is how it ends
# ("toggle" or "ptt"), $2 the text the field must then hold (a pattern). The take is pasted, its
# journal record ends done and inserted, its session folder goes, it cost one request, and that
# request holds the speech whole and nothing of the take before. Counts the takes in `takes`.
# With settle_each_take=0 the record and the folder are left to settle_takes, so that the next
# take can begin while this one's clipboard is still being given back; the take's id is added to
# unsettled_takes. With check_speech_later=1 the request's audio is checked by
# check_unchecked_speech instead (its number is added to unchecked_requests), so that decoding
# it takes no time from the takes that follow.
takes=0
settle_each_take=1
unsettled_takes=()
check_speech_later=0
unchecked_requests=()
dictate_into_target() {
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
  if ((settle_each_take)); then
    settle_takes "$take_id"
  else
    unsettled_takes+=("$take_id")
  fi
  (($(gemini_requests) == requests + 1)) ||
    fail "the take cost $(($(gemini_requests) - requests)) transcription requests, not 1"
  request=$(grep '^GEMINI ' "$work/outside.log" | tail -n 1)
  [[ $request == *" model=$GEMINI_MODEL mime=audio/webm;codecs=opus "* ]] ||
    fail "the request was not a WebM take for $GEMINI_MODEL: $request"
  if ((check_speech_later)); then
    unchecked_requests+=($((requests + 1)))
  else
    check_request_speech $((requests + 1)) "the $how take's request"
  fi
  echo "$how take $take_id pasted"
}

# The speech went out whole in request $1 ($2 says what it is), and nothing from before its take.
check_request_speech() {
  request_audio "$1" "$work/request-$1.wav"
  holds_speech "$spoken_ms" "$2"
  echo "request $1: $speech_ms ms of speech, $sound_ms ms sounding, in $audio_ms ms of audio" \
    "($spoken_ms ms spoken, $spoken_sound_ms ms sounding)"
}

# Checks the speech of every request dictate_into_target left unchecked.
check_unchecked_speech() {
  local request
  for request in "${unchecked_requests[@]}"; do
    check_request_speech "$request" "request $request"
  done
  unchecked_requests=()
}

# Waits until each take $@ has its journal record done and inserted, and its session folder gone.
settle_takes() {
  local id
  for id in "$@"; do
    await_record "$id" done inserted
    await_record_session "$id"
    await_session_gone "$session"
  done
}

# The world of a dictation test, in order: the sound server, the display and its window manager,
# the fake Gemini, the settings, the program (with the arguments given) and the text target in
# front.
start_dictation() {
  start_pulse
  start_xvfb
  start_openbox
  start_fake_gemini
  write_settings
  start_program "$@"
  start_target
}
