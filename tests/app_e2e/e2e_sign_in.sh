#!/usr/bin/env bash
# Sign-in in the real program under a private X server, against fake Google and relay services
# on loopback (sign_in_fakes) and a fake browser (an "xdg-open" that only writes down the address
# it was given):
#   - a first start without a session shows the sign-in panel; Enter on its button opens the
#     browser on an authorization address that carries the S256 challenge and the loopback
#     redirect;
#   - the scripted consent (Google's redirect followed to the listener) signs the user in: the
#     fake relay checks the challenge against the verifier, the browser gets the success page,
#     the window's launch goes on, and session.json holds the tokens sealed only;
#   - a take recorded with the toggle shortcut from a fake microphone is transcribed through the
#     relay with the new identity token as its bearer;
#   - after a restart the user is still signed in, without a new sign-in.
# Usage: e2e_sign_in.sh <quillan-deruz> <outside server> <sign-in fakes>
fakes_bin=$(realpath "$3")
source "$(dirname "$0")/../e2e/lib.sh"
data_dir=$XDG_DATA_HOME/com.vornik.quillan
session_file=$data_dir/session.json

for tool in xdotool espeak-ng sox pactl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
export QUILLAN_WEB_CONSOLE=1
# How long one step may take once its cause is out.
STEP_SECONDS=30

# ---- The outside: fake services and a fake browser ------------------------------------------------

fakes_log=$work/fakes.log
browser_log=$work/browser.log
: >"$fakes_log"
: >"$browser_log"

start_fakes() {
  local fifo=$work/fakes.fifo line
  mkfifo "$fifo"
  setsid "$fakes_bin" "$fakes_log" >"$fifo" 2>>"$work/fakes.err" &
  groups+=("$!")
  read -r -t $((deadline - SECONDS)) line <"$fifo" || fail "the fake services did not start"
  [[ $line =~ ^LISTENING\ ([0-9]+)$ ]] || fail "the fake services said: $line"
  fakes_port=${BASH_REMATCH[1]}
  fakes_url=http://127.0.0.1:$fakes_port
}

# The program finds its opener on PATH; this one never starts a browser.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$browser_log"
EOF
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

# Sends one GET for the path and query $3 to 127.0.0.1:$2 and writes the whole answer to $1,
# as a browser would (bash's own TCP, so no tool is needed).
http_get() {
  local out=$1 port=$2 target=$3
  exec {connection}<>"/dev/tcp/127.0.0.1/$port" || fail "could not connect to port $port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$target" "$port" >&"$connection"
  timeout $((deadline - SECONDS)) cat <&"$connection" >"$out" || true
  exec {connection}>&-
}

# Waits until file $1 has a line matching the extended regular expression $2.
await_file_line() {
  local file=$1 pattern=$2 until=$((SECONDS + STEP_SECONDS))
  while ((SECONDS < until)); do
    if grep -qE -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  fail "$(basename "$file") never had a line matching $pattern: $(cat "$file" 2>/dev/null)"
}

keys() {
  xdotool key --delay 60 "$@"
}

program_pid() {
  local session
  session=$(ps -o sid= -p "$harness_pid" | tr -d ' ')
  pgrep -s "$session" -x "$(basename "$harness_bin")" | head -n1 || true
}

stop_program() {
  local pid
  pid=$(program_pid)
  [[ -n $pid ]] || fail "the program's process was not found"
  kill -TERM "$pid"
  await_exit
}

# ---- First start: sign in through the panel ---------------------------------------------------

start_xvfb
start_pulse
start_fakes
export QUILLAN_PROXY_URL=$fakes_url QUILLAN_GOOGLE_AUTH_URL=$fakes_url
export QUILLAN_GOOGLE_USERINFO_URL=$fakes_url
export QUILLAN_OAUTH_CLIENT_ID=e2e-client.apps.googleusercontent.com

espeak-ng -w "$work/spoken.wav" "Quillan takes dictation. The quick brown fox jumps over the lazy dog."
sox "$work/spoken.wav" -r 48000 -c 1 "$work/played.wav"

start_harness
await_line '^\[start\] Quillan-Deruz [0-9.]+ on linux \(.+\)$'
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
await_line 'overlay is listening for the shortcuts'

# The panel's button has the focus once the panel is up; Enter presses it. Without a window
# manager the keyboard goes where the pointer is, so the pointer rests on the window. Pressed
# again until the browser is asked for, as the panel may still be on its way.
main_window=$(xdotool search --sync --onlyvisible --name '^Quillan-Deruz$' | head -n1)
[[ -n $main_window ]] || fail "the main window was not found"
until=$((SECONDS + STEP_SECONDS))
while [[ ! -s $browser_log ]]; do
  ((SECONDS < until)) || fail "the sign-in button never opened the browser"
  xdotool mousemove --window "$main_window" 20 20 windowfocus "$main_window" key Return
  sleep 1
done
grep -q 'main window is listening' "$seen_file" && fail "the launch went past the sign-in panel without a session"

authorization=$(head -n1 "$browser_log")
pattern="^$fakes_url/o/oauth2/v2/auth\?client_id=e2e-client\.apps\.googleusercontent\.com&redirect_uri=http://127\.0\.0\.1:([0-9]+)&response_type=code&scope=openid%20email%20profile&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&state=([A-Za-z0-9_-]{22})&hd=quillan-deruz\.com&access_type=offline&prompt=consent$"
[[ $authorization =~ $pattern ]] || fail "the authorization address is not as expected: $authorization"
listener_port=${BASH_REMATCH[1]}
challenge=${BASH_REMATCH[2]}

# The user consents: Google's page redirects the browser to the listener with a code.
http_get "$work/authorize.http" "$fakes_port" "${authorization#"$fakes_url"}"
location=$(grep -i '^Location: ' "$work/authorize.http" | tr -d '\r' | cut -d' ' -f2-)
[[ $location == "http://127.0.0.1:$listener_port/?state="* ]] || fail "Google's page did not redirect: $(cat "$work/authorize.http")"
grep -qx "AUTHORIZE $challenge" "$fakes_log" || fail "the fake Google did not get the challenge"
http_get "$work/redirect.http" "$listener_port" "${location#"http://127.0.0.1:$listener_port"}"
grep -q '^HTTP/1.1 200 OK' "$work/redirect.http" || fail "the listener did not answer 200: $(cat "$work/redirect.http")"
grep -q 'Authentication successful!' "$work/redirect.http" || fail "the browser did not get the success page"

await_file_line "$fakes_log" '^EXCHANGE (accepted|refused)'
grep -q '^EXCHANGE accepted$' "$fakes_log" || fail "the relay refused the exchange: $(cat "$fakes_log")"
await_file_line "$fakes_log" '^USERINFO$'
id_token=$(sed -n 's/^ISSUED //p' "$fakes_log" | head -n1)
[[ -n $id_token ]] || fail "the fake relay issued no token"
# The window's launch goes on once the panel hands over the session.
await_line 'main window is listening'

# Remembered (the box starts ticked), with every token sealed.
until=$((SECONDS + STEP_SECONDS))
until [[ -s $session_file ]]; do
  ((SECONDS < until)) || fail "session.json was not written"
  sleep 0.2
done
grep -q '"email": "ada@deruz.com"' "$session_file" || fail "session.json: $(cat "$session_file")"
grep -q '"refreshToken": "qdp1:' "$session_file" || fail "the refresh token is not sealed: $(cat "$session_file")"
for secret in "$id_token" 1//e2e-refresh ya29.e2e-access; do
  grep -qF -- "$secret" "$session_file" && fail "session.json holds a token in the clear"
  grep -qF -- "$secret" "$data_dir/quillan.log" && fail "the log holds a token"
done

# ---- A take through the relay carries the new token ----------------------------------------------

keys alt+space
await_line 'overlay received hotkey-recording-toggle'
play_into micfeed "$work/played.wav"
keys alt+space
await_file_line "$fakes_log" '^TRANSCRIBE '
bearer=$(sed -n 's/^TRANSCRIBE bearer=//p' "$fakes_log" | head -n1)
[[ $bearer == "$id_token" ]] || fail "the relay saw the bearer '$bearer', not the new token"

stop_program
((exit_status == 0)) || fail "the program ended with status $exit_status, not 0"

# ---- Second start: still signed in ------------------------------------------------------------

: >"$seen_file"
: >"$browser_log"
start_harness
await_line '^\[shell\] window "main" loaded quillan://localhost/index\.html$'
await_line 'main window is listening'
[[ -s $browser_log ]] && fail "the second start asked for a new sign-in"
(($(grep -c '^AUTHORIZE ' "$fakes_log") == 1)) || fail "Google's page was visited again"
stop_program
echo "PASS"
