#!/usr/bin/env bash
# A call in the real program, against a private PulseAudio and a private D-Bus: a program whose
# recording stream calls itself "zoom" holds the fake microphone, so the program posts the call
# notification with its three buttons (seen on the bus); its "Start recording", clicked through
# the notification server's menu, records both sides: a 440 Hz tone played into the fake
# microphone and a 1 kHz tone played into the default output. Alt+Space stops the call; the
# segment the fake Gemini receives holds both tones (measured by band), the program's own peaks
# say the same, and the take becomes a note while its session folder goes.
# Usage: e2e_calls.sh <quillan-deruz> <outside server>
program=$(realpath "$1")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"
for tool in dunst dunstctl parecord; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
notification_wrapper=$(realpath "$(dirname "$0")/with_notification_server.sh")

# The settings of a user with detection and call recording on, transcribing with their own key.
write_call_settings() {
  mkdir -p "$data_dir"
  chmod 700 "$data_dir"
  cat >"$settings_file" <<EOF
{
  "geminiApiKey": "$GEMINI_KEY",
  "modelName": "$GEMINI_MODEL",
  "callDetectEnabled": true,
  "callRecordingEnabled": true
}
EOF
}

# The notification server picks from its menu with this program in place of dmenu: the line of
# the "Start recording" button.
setup_notification_menu() {
  mkdir -p "$XDG_CONFIG_HOME/dunst"
  cat >"$work/pick_start.sh" <<'EOF'
#!/bin/sh
grep -m1 'Start recording'
EOF
  chmod +x "$work/pick_start.sh"
  printf '[global]\n    dmenu = %s\n' "$work/pick_start.sh" >"$XDG_CONFIG_HOME/dunst/dunstrc"
}

# Runs on the program's private bus and tells this script its address.
make_bus_wrapper() {
  cat >"$work/with_bus.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$DBUS_SESSION_BUS_ADDRESS" >"$work/bus.address"
exec "\$@"
EOF
  chmod +x "$work/with_bus.sh"
}

# The largest sample of WAV file $1 between $2 and $3 Hz, 0 to 1.
band_peak() {
  sox "$1" -n sinc "$2-$3" stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }'
}

# The RMS level of WAV file $1 between $2 and $3 Hz, 0 to 1.
band_rms() {
  sox "$1" -n sinc "$2-$3" stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'
}

above() {
  awk -v value="$1" -v floor="$2" 'BEGIN { exit !(value > floor) }'
}

# Faded in and out: a tone cut off mid-wave clicks, and a click sounds in every band.
sox -n -r 48000 -c 1 "$work/near.wav" synth 4 sine 440 vol 0.5 fade 0.05 4 0.05
sox -n -r 48000 -c 2 "$work/far.wav" synth 4 sine 1000 vol 0.5 fade 0.05 4 0.05

start_pulse
start_xvfb
start_fake_gemini
set_gemini_answer "200 Both sides of the call were heard."
write_call_settings
setup_notification_menu
make_bus_wrapper

harness_bin=$work/with_bus.sh
start_harness "$notification_wrapper" "$program"
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line 'overlay is listening for the shortcuts'

# A call application takes the microphone.
PULSE_PROP='application.process.binary=zoom' setsid parecord -d @DEFAULT_SOURCE@ /dev/null \
  >"$work/zoom.log" 2>&1 &
groups+=("$!")

await_line '^ *string "Zoom call detected"$'
await_line '^ *string "Record it and get a transcript with the notes when it ends\."$'
await_line '^ *string "quillan\.call\.start"$'
await_line '^ *string "Start recording"$'
await_line '^ *string "quillan\.call\.later"$'
await_line '^ *string "quillan\.call\.never"$'
grep -q 'could not post the OS notification' "$seen_file" && fail "the notification was refused"

# "Start recording", through the notification server's own menu.
bus=$(cat "$work/bus.address")
DBUS_SESSION_BUS_ADDRESS=$bus timeout $((deadline - SECONDS)) dunstctl context ||
  fail "the notification server's menu could not be opened"
await_line '^\[call-notify\] toast activated: Some\("quillan\.call\.start"\)$'
await_line '^\[call\] recording both sides of the call into session ([0-9a-f-]+)$'
session=${match[1]}

# The user speaks while the other side of the call is heard through the speakers.
play_into micfeed "$work/near.wav" speaker "$work/far.wav"

xdotool key alt+space
await_line '^\[call\] finished — mic peak ([0-9.]+), system peak ([0-9.]+)$'
mic_peak=${match[1]}
system_peak=${match[2]}
echo "the program's peaks: microphone $mic_peak, system audio $system_peak"
# The fake microphone hands on the tone at half its level (0.25), as parec hears it too.
above "$mic_peak" 0.2 || fail "the microphone side peaked at $mic_peak only"
above "$system_peak" 0.3 || fail "the system-audio side peaked at $system_peak only"
grep -q 'the system-audio side was silent' "$seen_file" && fail "the far side was not heard"

# The segment the fake Gemini was sent holds both tones at their gains: 0.7 of the microphone's
# 0.25, 0.5 of the far side's 0.5.
await_gemini_requests 1
grep -q '^GEMINI 1 200 .* mime=audio/wav ' "$work/outside.log" ||
  fail "the segment was not sent as WAV: $(grep '^GEMINI' "$work/outside.log")"
base64 -d "$answer_file.1.b64" >"$work/segment.wav" || fail "the request carried no audio"
[[ $(soxi -r "$work/segment.wav") == 16000 && $(soxi -c "$work/segment.wav") == 1 ]] ||
  fail "the segment is not 16 kHz mono: $(soxi "$work/segment.wav")"
segment_ms=$(soxi -D "$work/segment.wav" | awk '{ printf "%d", $1 * 1000 }')
near_peak=$(band_peak "$work/segment.wav" 300 600)
far_peak=$(band_peak "$work/segment.wav" 800 1300)
# The band between and above the tones is judged by its level over the whole segment, against
# the microphone tone's: noise fills it, while the click of a piece the mixer had to fill with
# silence on a busy machine is a single peak.
near_rms=$(band_rms "$work/segment.wav" 300 600)
quiet_rms=$(band_rms "$work/segment.wav" 2500 3500)
echo "the segment: $segment_ms ms; bands: 440 Hz $near_peak (RMS $near_rms), 1 kHz $far_peak," \
  "3 kHz RMS $quiet_rms"
((segment_ms >= 3500)) || fail "the segment holds only $segment_ms ms"
above "$near_peak" 0.12 || fail "the microphone's tone is missing from the segment ($near_peak)"
above "$far_peak" 0.15 || fail "the far side's tone is missing from the segment ($far_peak)"
above "$(awk -v near="$near_rms" 'BEGIN { print near / 10 }')" "$quiet_rms" ||
  fail "the segment is noise, not two tones (RMS $quiet_rms at 3 kHz, $near_rms at 440 Hz)"

# The call became a note, and its audio went once the text was saved.
while ! grep -q 'Both sides of the call were heard\.' "$data_dir/notes.json" 2>/dev/null; do
  ((deadline > SECONDS)) || fail "no note holds the call's text"
  pump_harness
done
await_session_gone "$session"
echo "PASS"
