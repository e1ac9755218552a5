#!/bin/sh
# Runs a program on an X server of its own (Xvfb), with --bus also on a
# session bus of its own, with HOME and XDG_RUNTIME_DIR in a fresh temporary
# directory. Exits with the program's status.
#   with_display.sh [--bus] <program> [arguments...]
set -eu

bus=0
if [ "${1:-}" = "--bus" ]; then
  bus=1
  shift
fi

for tool in Xvfb xdotool gdbus dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_display.sh: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
mkdir -m 700 "$tmp/home" "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
# No accessibility bus: it would be started on our session bus for nothing.
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# Xvfb picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$tmp/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with_display.sh: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$tmp/display")"

status=0
if [ "$bus" -eq 1 ]; then
  dbus-run-session -- "$@" || status=$?
else
  # No session bus at all: GLib must not find or start one.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"
  "$@" || status=$?
fi
exit "$status"
