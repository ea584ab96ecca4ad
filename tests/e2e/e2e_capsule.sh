#!/usr/bin/env bash
# The capsule's looks in the real overlay window: the program's overlay page in the harness's
# 112x48 popup, driven by the events the back end sends (through later launches with "--emit"),
# photographed from the X server. Each look is awaited by taking pictures until one shows it,
# within a bound; the pictures of the run stay in $E2E_CAPSULE_SHOTS (by default "capsule-shots"
# beside the harness) for a person to look at.
#
# The window is transparent and the test display has no compositor, so what is not capsule reads
# as black and the capsule's colours appear multiplied by their alpha: rgba(40, 40, 40, 0.75)
# photographs as 30,30,30.
source "$(dirname "$0")/lib.sh"

for tool in import convert compare xwininfo od awk; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

shots=${E2E_CAPSULE_SHOTS:-$(dirname "$harness_bin")/capsule-shots}
rm -rf "$shots"
mkdir -p "$shots"

# Where the harness places the overlay with "--overlay-page", and the window's size.
OVERLAY_GEOMETRY=112x48+1140+720
WIDTH=112
# How long one look may take to appear once its event is out.
LOOK_SECONDS=15

emitted=0
# Sends an event to every window of the running harness and waits for it to say so.
emit() {
  local event=$1 payload=$2
  second_launch "$work" --emit "$event" "$payload"
  ((launch_status == 0)) || fail "the launch emitting $event ended with status $launch_status"
  emitted=$((emitted + 1))
  await_line "^(EMITTED $emitted $event|EMIT-FAILED .*)$"
  [[ $matched == EMITTED* ]] || fail "$matched"
}

shoot() {
  import -window root -crop "$OVERLAY_GEOMETRY" +repage "$1"
}

# One "r g b" line per pixel of a picture, row by row.
pixels() {
  convert "$1" -depth 8 rgb:- | od -An -v -tu1 -w3
}

# The bounding box "width height x y" of the pixels some channel of which exceeds $2; "0 0 0 0"
# when there are none.
bright_box() {
  pixels "$1" | awk -v limit="$2" -v W=$WIDTH '
    { i = NR - 1; m = $1; if ($2 > m) m = $2; if ($3 > m) m = $3
      if (m > limit) { x = i % W; y = int(i / W)
        if (!n || x < x0) x0 = x; if (!n || x > x1) x1 = x
        if (!n || y < y0) y0 = y; if (!n || y > y1) y1 = y; n++ } }
    END { if (n) printf "%d %d %d %d\n", x1 - x0 + 1, y1 - y0 + 1, x0, y0; else print "0 0 0 0" }'
}

# The bounding box of the bars' orange (#FD5732: red well above green and blue).
orange_box() {
  pixels "$1" | awk -v W=$WIDTH '
    { i = NR - 1
      if ($1 > 150 && $2 < 0.6 * $1 && $3 < 0.4 * $1) { x = i % W; y = int(i / W)
        if (!n || x < x0) x0 = x; if (!n || x > x1) x1 = x
        if (!n || y < y0) y0 = y; if (!n || y > y1) y1 = y; n++ } }
    END { if (n) printf "%d %d %d %d\n", x1 - x0 + 1, y1 - y0 + 1, x0, y0; else print "0 0 0 0" }'
}

# The number of separate orange runs along row $2.
orange_runs() {
  pixels "$1" | awk -v row="$2" -v W=$WIDTH '
    int((NR - 1) / W) == row { on = ($1 > 150 && $2 < 0.6 * $1 && $3 < 0.4 * $1)
      if (on && !was) runs++; was = on }
    END { print runs + 0 }'
}

# The number of bars across the middle of the pill: runs of columns with some orange in rows 22
# to 26.
bar_runs() {
  pixels "$1" | awk -v W=$WIDTH '
    { y = int((NR - 1) / W); x = (NR - 1) % W
      if (y >= 22 && y <= 26 && $1 > 60 && $2 < 0.6 * $1 && $3 < 0.4 * $1) tinted[x] = 1 }
    END { for (x = 0; x < W; x++) { if (tinted[x] && !was) runs++; was = tinted[x] }
          print runs + 0 }'
}

# The "r g b" of pixel ($2, $3).
pixel() {
  pixels "$1" | awk -v at=$(($3 * WIDTH + $2)) 'NR - 1 == at { print $1, $2, $3 }'
}

near() { # value wanted tolerance
  (($1 >= $2 - $3 && $1 <= $2 + $3))
}

# The box "w h x y" is w x h (within one pixel) and centred in the window.
centred_box() {
  local box w=$2 h=$3
  read -ra box <<<"$1"
  near "${box[0]}" "$w" 1 && near "${box[1]}" "$h" 1 &&
    near "${box[2]}" $(((WIDTH - w) / 2)) 1 && near "${box[3]}" $(((48 - h) / 2)) 1
}

colour_near() { # "r g b" r g b tolerance
  local colour
  read -ra colour <<<"$1"
  near "${colour[0]}" "$2" "$5" && near "${colour[1]}" "$3" "$5" && near "${colour[2]}" "$4" "$5"
}

# The looks. Each gets a picture and says in `seen` what it saw.
# Not a pixel lit: a capsule still fading out is no hidden one.
is_hidden() {
  seen="lit pixels in $(bright_box "$1" 0)"
  [[ $seen == "lit pixels in 0 0 0 0" ]]
}

is_idle() {
  local box centre
  box=$(bright_box "$1" 8)
  centre=$(pixel "$1" 56 24)
  seen="box $box, centre $centre"
  centred_box "$box" 44 10 && colour_near "$centre" 30 30 30 2
}

# The 84x26 dark pill.
is_recording_pill() {
  local box body
  box=$(bright_box "$1" 8)
  body=$(pixel "$1" 18 24)
  seen="box $box, pill $body"
  centred_box "$box" 84 26 && colour_near "$body" 22 22 24 4
}

# The pill with the row of bars across its middle. In silence each bar wobbles about a tenth of
# its height, one or two pixels, and the compositor draws the lowest of them at none at all
# (the level's own tests are the pages'): at least seven of the nine show.
is_recording() {
  is_recording_pill "$1" || return 1
  local runs
  runs=$(bar_runs "$1")
  seen="$seen, $runs bars across the middle"
  ((runs >= 7 && runs <= 9))
}

# Full levels: every bar at its whole 4x18, in a row 9 x 4 + 8 x 3 = 60 wide, each solid orange
# on the middle row.
has_full_bars() {
  local bars centre runs
  bars=$(orange_box "$1")
  centre=$(pixel "$1" 56 24)
  is_recording "$1" || return 1
  runs=$(orange_runs "$1" 24)
  ((runs == 9)) || return 1
  seen="bars $bars, middle bar $centre"
  centred_box "$bars" 60 18 && colour_near "$centre" 253 87 50 8
}

is_processing_pill() {
  local box
  box=$(bright_box "$1" 8)
  seen="box $box"
  centred_box "$box" 56 12
}

# The sweep's accent is over the pill: somewhere on its middle row the orange.
shows_processing_accent() {
  is_processing_pill "$1" || return 1
  local runs
  runs=$(orange_runs "$1" 24)
  seen="$seen, $runs orange runs on the middle row"
  ((runs >= 1))
}

# The call offer at the top of its breath: the orange-red 64x14 pill, a glow around it.
is_call_offer_bright() {
  local core centre
  centre=$(pixel "$1" 56 24)
  core=$(bright_box "$1" 150)
  seen="centre $centre, pixels above 150 in $core"
  local c
  read -ra c <<<"$centre"
  ((c[0] >= 170 && 2 * c[1] < c[0] && 10 * c[2] < 3 * c[0])) && centred_box "$core" 64 14
}

is_call_offer_dim() {
  local c
  read -ra c <<<"$(pixel "$1" 56 24)"
  seen="centre ${c[*]}"
  ((c[0] > 60 && c[0] <= 150 && 2 * c[1] < c[0] && 10 * c[2] < 3 * c[0]))
}

# Takes pictures until one shows the look `$2` (a function of the picture), kept as
# $shots/$1.png.
await_look() {
  local name=$1 look=$2 file=$shots/$1.png limit=$((SECONDS + LOOK_SECONDS))
  seen=
  while :; do
    shoot "$file"
    "$look" "$file" && break
    ((SECONDS < limit && SECONDS < deadline)) || fail "$name: never showed $look; last: $seen ($file)"
  done
  echo "look $name: $seen"
}

# Takes pictures until one differs from $shots/$1.png: the look moves by itself.
await_motion() {
  local name=$1 look=$2 file=$shots/$1-later.png limit=$((SECONDS + LOOK_SECONDS)) changed
  while :; do
    shoot "$file"
    changed=$(compare -metric AE "$shots/$name.png" "$file" null: 2>&1) || true
    [[ $changed =~ ^[0-9]+$ ]] || fail "compare failed: $changed"
    if ((changed > 0)); then
      "$look" "$file" || fail "$name: moved away from its look: $seen ($file)"
      break
    fi
    ((SECONDS < limit && SECONDS < deadline)) || fail "$name: stood still ($file)"
  done
  echo "look $name moves: $changed pixels changed"
}

start_xvfb
start_harness --overlay-page
await_line '^RUN Ready$'
await_line '^\[shell\] window "overlay" loaded quillan://localhost/overlay\.html$'
# The capsule's listeners are asked for before the shortcut listeners this line waits on.
await_line 'CONSOLE [A-Z]+ \[quillan\] overlay is listening for the shortcuts$'
xwininfo -root -tree | grep -q " $OVERLAY_GEOMETRY " ||
  fail "no $OVERLAY_GEOMETRY window: $(xwininfo -root -tree)"

# The page starts hidden, and the harness has no "is_main_focused" to say otherwise.
shoot "$shots/01-hidden.png"
is_hidden "$shots/01-hidden.png" || fail "the capsule shows before the main window lost focus: $seen"
echo "look 01-hidden: $seen"

emit main-focus '{"focused":false}'
await_look 02-idle is_idle

emit recording-state '{"state":"recording"}'
await_look 03-recording is_recording
# In silence the bars keep a small wobble.
await_motion 03-recording is_recording_pill

emit overlay-volume '{"levels":[1,1,1,1,1,1,1,1,1]}'
await_look 04-recording-full-bars has_full_bars

emit recording-state '{"state":"processing"}'
await_look 05-processing is_processing_pill
await_look 05-processing-accent shows_processing_accent
await_motion 05-processing is_processing_pill

emit recording-state '{"state":"no-such-state"}'
await_look 06-unknown-state-idle is_idle

emit call-detected '{"bundleId":"us.zoom.xos","appName":"Zoom"}'
await_look 07-call-offer-bright is_call_offer_bright
await_look 07-call-offer-dim is_call_offer_dim

emit call-ended '{}'
await_look 08-call-ended-idle is_idle

emit main-focus '{"focused":true}'
await_look 09-main-focused-hidden is_hidden

quit_harness

# The outcome flashes, on a page that holds each flash until the next (the program's flash lasts
# 1.6 s): the capsule's own colours, opaque, over the idle pill.
flash_colour() { # picture r g b
  local centre
  centre=$(pixel "$1" 56 24)
  seen="centre $centre"
  colour_near "$centre" "$2" "$3" "$4" 12
}
is_flash_ok() { flash_colour "$1" 52 199 89; }
is_flash_saved() { flash_colour "$1" 255 159 10; }
is_flash_error() { flash_colour "$1" 255 59 48; }
is_flash_info() { flash_colour "$1" 10 132 255; }

start_harness --overlay-page --overlay-url capsule_flash.html
await_line '^\[shell\] window "overlay" loaded quillan://localhost/capsule_flash\.html$'
await_line 'CONSOLE [A-Z]+ \[quillan\] the flash page is listening$'
emitted=0
await_look 10-idle-before-flashes is_idle
emit test-flash '{"kind":"inserted"}'
await_look 11-flash-inserted is_flash_ok
emit test-flash '{"kind":"saved"}'
await_look 12-flash-saved is_flash_saved
emit test-flash '{"kind":"info"}'
await_look 13-flash-info is_flash_info
emit test-flash '{"kind":"no-such-outcome"}'
await_look 14-flash-error is_flash_error
quit_harness

echo "the pictures of this run:"
ls -1 "$shots"/*.png
