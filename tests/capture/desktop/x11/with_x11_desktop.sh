#!/usr/bin/env bash
# Runs a command on a desktop of its own: Xvfb on a free display, a session
# bus (the accessibility bus starts from it on demand) and openbox, all torn
# down afterwards. Nothing of the caller's display or bus is used.
set -u
tmp=$(mktemp -d)
mkdir -m 700 "$tmp/runtime" "$tmp/home"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY XDG_SESSION_TYPE NO_AT_BRIDGE

exec 3>&-
dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
  "$@"
  status=$?
  kill $wm 2>/dev/null
  exit $status
' velnara-x11 "$@"
