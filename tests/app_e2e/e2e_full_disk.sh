#!/usr/bin/env bash
# The data folder refusing every write for seconds of a take, in the real program, set up as
# e2e_dictation_long.sh (a take of two segments), the program loaded with a shim (LD_PRELOAD)
# that fails every write to a file of the data folder with ENOSPC while a flag file exists:
#   - the user is told, once, that the disk is full and that the take is kept;
#   - what the service is sent holds every second spoken: the first segment, written while the
#     disk refused its pieces, reaches the disk whole from the window's copy once there is room;
#   - the pasted text is both answers, the record ends done, and the session leaves no hole mark
#     behind and goes.
# Usage: e2e_full_disk.sh <quillan-deruz> <outside server> <text target> <full-disk shim>
target_bin=$(realpath "$3")
shim=$(realpath "$4")
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/dictation_lib.sh"

SEGMENT_MS=30000
DISK_FULL_NOTICE='The disk is full. Quillan keeps this recording and writes it to disk as soon as there is room.'
make_speech "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog." 9
((spoken_ms > SEGMENT_MS + 3000)) || fail "the speech lasts only $spoken_ms ms"
full_flag=$work/disk-full

# Writes the full disk refused, as the command layer logs them.
refused_writes() {
  grep -c 'No space left on device (os error 28)' "$seen_file" || true
}

start_pulse
start_xvfb
start_openbox
start_fake_gemini
set_gemini_answer "200 Part {n} of the long take."
write_settings
LD_PRELOAD=$shim QUILLAN_TEST_FULL_DISK_FLAG=$full_flag QUILLAN_TEST_FULL_DISK_DIR=$data_dir \
  QUILLAN_TEST_FULL_DISK_SPARE=$data_dir/webview start_program
start_target

xdotool key alt+space
await_capture 1
speak "$work/spoken.wav" &
speaker=$!
await_record_session "$take_id"
folder=$(session_folder "$session")
part=$folder/000000.seg.part
# A few pieces on disk first, then the disk is full for several of them.
while (($(part_size) == 0)); do
  ((deadline > SECONDS)) || fail "the take's first piece never reached the disk"
  pump_harness
done
touch "$full_flag"
await_line "^\\[notify\\] Quillan Deruz — ${DISK_FULL_NOTICE//./\\.}\$"
while (($(refused_writes) < 6)); do
  ((deadline > SECONDS)) || fail "the full disk refused only $(refused_writes) writes"
  pump_harness
done
rm -f "$full_flag"
refused=$(refused_writes)
echo "the disk refused $refused writes of the take, then had room again"
wait "$speaker"
xdotool key alt+space

await_target_line '^[0-9.]+ TEXT Part 1 of the long take\. Part 2 of the long take\.$'
await_record "$take_id" done inserted
await_session_gone "$session"
(($(grep -cF "$DISK_FULL_NOTICE" "$seen_file") == 1)) ||
  fail "the user was told $(grep -cF "$DISK_FULL_NOTICE" "$seen_file") times, not once"
(($(gemini_requests) == 2)) || fail "the take cost $(gemini_requests) requests, not 2"
request_audio 1 "$work/segment-0.wav"
echo "the first segment, written while the disk was full: $audio_ms ms of audio"
# A segment ends on the take's clock; on a busy machine its last seconds are still on their way
# from the sound server then and open the next segment instead, so the first may hold less (the
# two together are checked below to hold every word), never more.
((audio_ms > SEGMENT_MS / 2 && audio_ms < SEGMENT_MS + 1000)) ||
  fail "the first segment held $audio_ms ms, not one segment of $SEGMENT_MS ms"
request_audio 2 "$work/segment-1.wav"
sox "$work/segment-0.wav" "$work/segment-1.wav" "$work/segments.wav"
measure_wav "$work/segments.wav"
holds_speech "$spoken_ms" "the two segments together"
echo "the segments together: $speech_ms ms of speech, $sound_ms ms sounding ($spoken_ms ms spoken," \
  "$spoken_sound_ms ms sounding)"
echo "PASS"
