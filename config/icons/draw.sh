#!/usr/bin/env bash
# Draws the application icons in this folder and the product picture of the web UI with
# ImageMagick. The results are committed; rerun this only to change the drawings.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An open arc for the microphone's holder: the lower half of a circle as a polyline
# (ImageMagick closes arcs drawn as paths).
holder() {
  awk -v cx="$1" -v cy="$2" -v r="$3" 'BEGIN {
    for (i = 0; i <= 48; i++) {
      a = 3.14159265358979 * i / 48
      printf "%.1f,%.1f ", cx - r * cos(a), cy + r * sin(a)
    }
  }'
}

# The icon at 1024 px: a rounded square in an indigo-to-violet gradient with a white microphone.
convert -size 1024x1024 gradient:'#6366f1'-'#7c3aed' "$work/gradient.png"
convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 64,64 959,959 200,200" \
  "$work/mask.png"
convert "$work/gradient.png" "$work/mask.png" -compose CopyOpacity -composite \
  -fill white -stroke none -draw "roundrectangle 417,196 607,596 95,95" \
  -fill none -stroke white -strokewidth 60 \
  -draw "stroke-linecap round stroke-linejoin round polyline $(holder 512 486 195)" \
  -draw "stroke-linecap round line 512,700 512,812" \
  -draw "stroke-linecap round line 402,812 622,812" \
  "$work/icon-1024.png"

for size in 16 32 48 128 256; do
  convert "$work/icon-1024.png" -filter Lanczos -resize ${size}x${size} \
    -define png:exclude-chunks=date,time "PNG32:$work/icon-$size.png"
done
cp "$work/icon-32.png" 32x32.png
cp "$work/icon-128.png" 128x128.png
cp "$work/icon-256.png" 128x128@2x.png
# The 32 px image comes first and is written as a 32-bit BMP entry: the build decodes that entry
# into the window icon. ImageMagick stores the 256 px image as PNG.
convert "$work/icon-32.png" "$work/icon-16.png" "$work/icon-48.png" "$work/icon-256.png" icon.ico

# The product picture behind the main window's content: a soft top-to-bottom wash of the icon's
# colours with a large faint microphone. Rows of one colour each keep the PNG small.
convert -size 2108x1174 gradient:'#eef2ff'-'#f3e8ff' \
  -fill '#dfe5ff' -stroke none -draw "roundrectangle 964,247 1144,627 90,90" \
  -fill none -stroke '#dfe5ff' -strokewidth 56 \
  -draw "stroke-linecap round stroke-linejoin round polyline $(holder 1054 537 185)" \
  -draw "stroke-linecap round line 1054,737 1054,867" \
  -draw "stroke-linecap round line 949,867 1159,867" \
  -depth 8 -define png:exclude-chunks=date,time \
  "PNG24:../../web/assets/quillan-voice.png"
