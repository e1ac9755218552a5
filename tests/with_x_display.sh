#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb on a free display number)
# and ends everything it started with the command, also when it is itself
# ended from outside (a test time-out). Its exit status is the command's.
#
#     with_x_display.sh [options] <command> [args...]
#
#   --bus           a session bus of its own; without it, no session bus at
#                   all (GLib must neither find nor start one)
#   --wm            openbox as the window manager (focus and keep-above need one)
#   --a11y          the accessibility bus, started from the session bus on
#                   demand; without it, no accessibility bridge
#   --fresh-home    HOME and XDG_RUNTIME_DIR in a fresh temporary directory,
#                   the XDG base directories and the Wayland session unset,
#                   settings kept in memory
#   --screen WxH    the screen size (default 1280x1024)
#
# Nothing of the caller's display or bus is used.
set -uo pipefail

bus=0 wm=0 a11y=0 fresh_home=0 screen=1280x1024
while [ $# -gt 0 ]; do
  case $1 in
    --bus) bus=1 ;;
    --wm) wm=1 ;;
    --a11y) a11y=1 ;;
    --fresh-home) fresh_home=1 ;;
    --screen) screen=$2; shift ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_x_display: no command" >&2; exit 2; }

needed=(Xvfb)
[ "$bus" -eq 1 ] && needed+=(dbus-run-session)
[ "$wm" -eq 1 ] && needed+=(openbox xprop)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "with_x_display: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${child:-}" ] && kill "$child" 2>/dev/null
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Xvfb picks a free display number and writes it to the given descriptor.
# -noreset: by default the server resets when its last client leaves, and a
# client connecting during that reset is refused (ECONNRESET); tests that
# close every connection between two cases hit that window under load.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
x_pid=$!
exec 3>&-
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$x_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "with_x_display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS

if [ "$fresh_home" -eq 1 ]; then
  mkdir -m 700 "$work/home" "$work/runtime"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" GSETTINGS_BACKEND=memory
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME WAYLAND_DISPLAY XDG_SESSION_TYPE
fi
if [ "$a11y" -eq 1 ]; then
  unset NO_AT_BRIDGE
else
  export NO_AT_BRIDGE=1
fi

if [ "$wm" -eq 1 ]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # openbox owns the window-manager selection once it is ready.
  for _ in $(seq 1 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi

if [ "$bus" -eq 1 ]; then
  dbus-run-session -- "$@" &
else
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$@" &
fi
child=$!
wait "$child"
status=$?
child=""
exit "$status"
