#!/usr/bin/env bash
# Self-updates of the real program, installed with scripts/install.sh into a throwaway home, under
# a private X server, against a release host on loopback with a throwaway signing key:
#   - the installed copy finds the newer version that scripts/release.sh published, installs it
#     in the background (snapshot first, the old tree set aside) and, after "Restart now" in
#     Settings (restart_to_update), the new version runs and removes the old tree;
#   - the new version then fails to start twice (killed before it could be marked healthy), so the
#     third start rolls it back: the previous version is copied back from the snapshot and runs,
#     and it does not install the rolled-back version again.
# The two programs are this build linked with configurations of their own: this version and the
# next, both trusting the build folder's throwaway key (tests/CMakeLists.txt).
# Usage: e2e_update.sh <program> <outside server> <next program> <version> <next version>
#                      <key folder> <release server> <sign_release> <signed-in session writer>
next_program=$(realpath "$3")
version=$4
next=$5
key_dir=$(realpath "$6")
release_server_bin=$(realpath "$7")
sign_tool=$(realpath "$8")
session_tool=$(realpath "$9")
source "$(dirname "$0")/../e2e/lib.sh"
repo=$(cd "$(dirname "$0")/../.." && pwd)
program=$harness_bin
data_dir=$XDG_DATA_HOME/com.vornik.quillan
install_dir=$HOME/.local/lib/quillan-deruz
launcher=$HOME/.local/bin/quillan-deruz
aside=$install_dir.quillan-rollback-old
snapshot=$data_dir/rollback/quillan-deruz
export QUILLAN_WEB_CONSOLE=1

for tool_name in xdotool xwininfo import convert od awk cmp; do
  command -v "$tool_name" >/dev/null || fail "$tool_name is not installed"
done

# ---- Install, publish ---------------------------------------------------------------------------------

"$repo/scripts/install.sh" --binary "$harness_bin" >/dev/null
[[ -f $install_dir/.quillan-install ]] || fail "the installation has no marker"
cmp -s "$install_dir/quillan-deruz" "$harness_bin" || fail "the installed program is not the one given"
[[ -x $launcher ]] || fail "no launcher"
grep -qx "Exec=\"$launcher\"" "$XDG_DATA_HOME/applications/quillan-deruz.desktop" ||
  fail "the desktop entry does not start the launcher: $(cat "$XDG_DATA_HOME/applications/quillan-deruz.desktop")"

mkdir -p "$work/site"
fifo=$work/release.fifo
mkfifo "$fifo"
setsid "$release_server_bin" "$work/site" "$work/release.log" >"$fifo" 2>>"$work/release.err" &
groups+=("$!")
read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the release server did not start"
[[ $line =~ ^LISTENING\ ([0-9]+)$ ]] || fail "the release server said: $line"
release_url=http://127.0.0.1:${BASH_REMATCH[1]}
"$repo/scripts/release.sh" --version "$next" --binary "$next_program" \
  --secret-key "$key_dir/release.key" --public-key "$key_dir/release.pub" --url-base "$release_url" \
  --notes "End-to-end release" --out "$work/site" --tool "$sign_tool" >/dev/null
[[ -f $work/site/latest.json ]] || fail "release.sh published no release document"

# Signed in already, so the window opens on its page rather than on the sign-in panel.
"$session_tool" "$data_dir" e2e@quillan-deruz.com
start_xvfb
start_outside_server
export QUILLAN_GEMINI_URL=${outside_url%/} QUILLAN_PROXY_URL=${outside_url%/}
export QUILLAN_UPDATE_URL=$release_url/latest.json

# ---- The window, driven by the keyboard ----------------------------------------------------------

# There is no window manager: the keyboard goes to the main window once it is given the focus.
keys() {
  xdotool windowfocus --sync "$(window_id)"
  xdotool key --delay 60 "$@"
}

window_id() {
  xwininfo -name Quillan-Deruz 2>/dev/null | awk '/Window id:/ { print $4; exit }'
}

# Whether the main window's bottom-left corner is dimmed by a panel's backdrop ("dark") or shows
# the page's own light background ("light").
corner_is() {
  local shot=$work/corner.png height rgb
  import -window "$(window_id)" "$shot" 2>/dev/null || return 1
  height=$(convert "$shot" -format '%h' info:) || return 1
  rgb=$(convert "$shot" -crop "1x1+3+$((height - 3))" -depth 8 rgb:- | od -An -v -tu1)
  if [[ $1 == dark ]]; then
    awk -v c="$rgb" 'BEGIN { split(c, a, " "); exit !(a[1] < 200 && a[2] < 200 && a[3] < 200) }'
  else
    awk -v c="$rgb" 'BEGIN { split(c, a, " "); exit !(a[1] > 240 && a[2] > 240 && a[3] > 240) }'
  fi
}

await_corner() {
  local until=$((SECONDS + 30))
  while ((SECONDS < until)); do
    corner_is "$1" && return 0
    sleep 0.3
  done
  fail "the main window's corner never became $1"
}

program_pid() {
  local session
  session=$(ps -o sid= -p "$harness_pid" | tr -d ' ')
  pgrep -s "$session" -x quillan-deruz | head -n1
}

# A crash before the run was marked healthy: the program is killed, its output read to the end.
crash_program() {
  local pid
  pid=$(program_pid)
  [[ -n $pid ]] || fail "the program's process was not found"
  kill -KILL "$pid"
  await_exit
}

# ---- The update ------------------------------------------------------------------------------------

harness_bin=$launcher
start_harness
await_line "^\[start\] Quillan-Deruz $version on linux"
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
await_line "^\[update\] $next available — installing in background$"
await_line "^\[rollback\] snapshotted $version to $snapshot$"
await_line "^\[update\] $next installed in $install_dir; it starts with the next launch$"
cmp -s "$install_dir/quillan-deruz" "$next_program" || fail "the installation does not hold the new version"
cmp -s "$aside/quillan-deruz" "$program" || fail "the old version was not set aside"
cmp -s "$snapshot/quillan-deruz" "$program" || fail "the snapshot does not hold the old version"
grep -q "^REQUEST GET /quillan-deruz-$next-linux-.*\.tar\.gz 200$" "$work/release.log" ||
  fail "the package was not downloaded: $(cat "$work/release.log")"

# The first start's welcome flow, skipped; then Settings, whose last control before Save is the
# updates button, now "Restart now".
await_corner dark
keys Return
await_corner light
keys Tab Return
await_corner dark
# From here on only the new process's lines count: the old one's "main loaded" must not stand in
# for the new one's, or the crash below could come before the new start was counted.
: >"$seen_file"
keys shift+Tab shift+Tab Return
await_line "^\[start\] Quillan-Deruz $next on linux"
await_line "^\[rollback\] removed $aside$"
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
[[ ! -e $aside ]] || fail "the old version is still beside the installation"

# ---- The new version keeps failing, and is rolled back -----------------------------------------

crash_program
: >"$seen_file"
start_harness
await_line "^\[start\] Quillan-Deruz $next on linux"
await_line '^\[shell\] window "main" loaded '
crash_program

: >"$seen_file"
start_harness
await_line "^\[rollback\] $next failed to start twice — restoring the previous version$"
await_line "^\[start\] Quillan-Deruz $version on linux"
await_line '^\[shell\] window "main" loaded '
cmp -s "$install_dir/quillan-deruz" "$program" || fail "the old version was not put back"
grep -q "\"$next\"" "$data_dir/update-state.json" || fail "$next is not listed as rolled back: $(cat "$data_dir/update-state.json")"
await_line "^\[update\] $next was rolled back on this machine — not reinstalling$"
(($(grep -c "\.tar\.gz 200$" "$work/release.log") == 1)) || fail "the rolled-back version was downloaded again"

kill -TERM "$(program_pid)"
await_exit
echo "PASS"
