#!/usr/bin/env bash
# The real program on a display of its own (run through run_under_x.sh) with
# fresh directories: both windows exist unmapped, the history database is
# made and the web cache kept under $XDG_CACHE_HOME, the program stays up
# until asked to end and then exits 0; and
# WebKitWebDriver can drive it only with the automation switch.
#
#     program_test.sh <path of velnara>
set -uo pipefail
program=$1
work=$(mktemp -d)
failures=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

# Polls `$@` for up to 60 s (a slow machine starts WebKit slowly).
wait_for() {
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$work/home" "$work/runtime" && chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/cache"
export VELNARA_CONFIG_DIR="$work/config" VELNARA_DATA_DIR="$work/data"

# The window of `title` with the given size, as an X window id.
# The tree walk fails when a window goes away while it is read: walk again.
window_id() {  # window_id <title> <geometry>
  local tree=""
  for _ in 1 2 3 4 5; do
    tree=$(xwininfo -root -tree 2>/dev/null) && break
    sleep 0.2
  done
  awk -v t="\"$1\": (" -v g=" $2+" 'index($0, t) && index($0, g) { print $1; exit }' <<<"$tree"
}
# An empty id would make xwininfo wait for a click on a window.
unmapped() { [ -n "$1" ] && xwininfo -id "$1" | grep -q 'Map State: IsUnMapped'; }

# ---- a plain start ----
"$program" >"$work/out.log" 2>&1 &
pid=$!
pids+=("$pid")
has_window() { test -n "$(window_id "$1" "$2")"; }
check "the toolbar window exists" wait_for has_window 'Velnara Toolbar' 380x52
toolbar=$(window_id 'Velnara Toolbar' 380x52)
check "the chat window exists" wait_for has_window 'Velnara' 420x640
chat=$(window_id 'Velnara' 420x640)
check "the toolbar window is unmapped" unmapped "$toolbar"
check "the chat window is unmapped" unmapped "$chat"
# Docks and alt-tab tie the windows to the desktop entry by their class
# (StartupWMClass=Velnara) and draw the mark from the windows' own images.
check "the windows' class is Velnara" \
  test "$(xprop -id "$chat" WM_CLASS 2>/dev/null)" = 'WM_CLASS(STRING) = "velnara", "Velnara"'
icon_sizes() { xprop -id "$1" _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' '; }
# (the built-in images; the theme's, should the package be installed, add 24)
has_icon_sizes() { local s; s=$(icon_sizes "$chat"); [[ $s == *"(16 x 16)"* && $s == *"(128 x 128)"* ]]; }
check "the chat window carries the mark from 16 to 128 pixels" has_icon_sizes
check "the history database exists" wait_for test -f "$VELNARA_DATA_DIR/history.sqlite3"
# The web views' cache is kept with the desktop's caches, not with the data.
check "the web cache is under \$XDG_CACHE_HOME" wait_for test -d "$XDG_CACHE_HOME/com.velnara.desktop/WebKitCache"
check "no web cache under the data directory" test ! -e "$VELNARA_DATA_DIR/webkit/cache"
sleep 2
check "the program stays up" kill -0 "$pid"
kill -TERM "$pid"
# Bounded: a program that ignores the request fails here instead of hanging.
for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"
status=$?
check "asked to end, it exits 0 (got $status)" test "$status" -eq 0
[ "$failures" -eq 0 ] || cat "$work/out.log"

# ---- driven through WebKitWebDriver ----
# A loopback port nobody answers on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
session_request() {
  printf '{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"%s","args":[]}}}}' "$program"
}

# start_driver <automation value or empty>: a driver on a free port, its URL in $driver
start_driver() {
  local port
  port=$(free_port)
  if [ -n "$1" ]; then
    VELNARA_AUTOMATION=$1 WebKitWebDriver --host=127.0.0.1 --port="$port" >"$work/driver.log" 2>&1 &
  else
    env -u VELNARA_AUTOMATION WebKitWebDriver --host=127.0.0.1 --port="$port" >"$work/driver.log" 2>&1 &
  fi
  driver_pid=$!
  pids+=("$driver_pid")
  driver="http://127.0.0.1:$port"
  wait_for curl -sf "$driver/status" -o /dev/null
}

# Ends the driver and the program it started.
stop_driver() {
  for child in $(pgrep -P "$driver_pid"); do kill "$child" 2>/dev/null; done
  kill "$driver_pid" 2>/dev/null
  wait "$driver_pid" 2>/dev/null
}

rm -rf "$VELNARA_DATA_DIR" "$VELNARA_CONFIG_DIR"
start_driver 1
reply=$(curl -s --max-time 120 -H 'Content-Type: application/json' -d "$(session_request)" "$driver/session")
session=$(jq -r '.value.sessionId // empty' <<<"$reply")
check "a session starts with the automation switch" test -n "$session"
if [ -n "$session" ]; then
  handles=$(curl -s --max-time 60 "$driver/session/$session/window/handles" | jq '.value | length')
  check "the driver sees two windows (got $handles)" test "$handles" = 2
  curl -s --max-time 60 -X DELETE "$driver/session/$session" -o /dev/null
else
  echo "$reply"
fi
stop_driver

# The driver waits for a program that never offers a session until the request times out.
start_driver ""
reply=$(curl -s --max-time 40 -H 'Content-Type: application/json' -d "$(session_request)" "$driver/session")
check "without the switch the session is refused" test -z "$(jq -r '.value.sessionId // empty' <<<"$reply")"
stop_driver

echo "$failures failed"
[ "$failures" -eq 0 ]
