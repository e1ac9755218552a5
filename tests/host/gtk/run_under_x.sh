#!/usr/bin/env bash
# Runs a command on a display of its own: Xvfb on a free display number, with
# openbox as the window manager (focus and keep-above need one), and on a
# session bus of its own (the program's one-copy name and tray live there;
# without one GLib would start a bus for the display and leave it running).
# All end with the command; its exit status is the script's.
#
#     run_under_x.sh <command> [args...]
set -uo pipefail

work=$(mktemp -d)
cleanup() {
  [ -n "${child:-}" ] && kill "$child" 2>/dev/null
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Ended from outside (a test time-out): the display and the window manager end too.
trap 'exit 143' TERM INT

# Xvfb picks a free display number and writes it to the given descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
x_pid=$!
exec 3>&-
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$x_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "run_under_x: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "run_under_x: Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
# openbox owns the window-manager selection once it is ready.
for _ in $(seq 1 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

export NO_AT_BRIDGE=1
dbus-run-session -- "$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
