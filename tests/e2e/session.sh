#!/usr/bin/env bash
# Runs a command inside a desktop session of its own, as a user's would be:
# Xvfb on a free display, openbox, a session bus (the accessibility bus starts
# from it on demand), an unlocked gnome-keyring, and a fresh home with empty
# configuration, data and download directories. Everything ends with the
# command, whose exit status is the script's.
#
#     session.sh <command> [args...]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cleanup() {
  [ -n "${child:-}" ] && kill "$child" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

for tool in Xvfb openbox dbus-run-session gnome-keyring-daemon WebKitWebDriver xdotool xwininfo gdbus \
  secret-tool sqlite3 node cc pkg-config; do
  command -v "$tool" >/dev/null || { echo "session.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

mkdir -m 700 -p "$work/home" "$work/runtime"
mkdir -p "$work/home/.config" "$work/home/.local/share" "$work/home/.cache" "$work/home/Downloads"
printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' >"$work/home/.config/user-dirs.dirs"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" GSETTINGS_BACKEND=memory \
  GDK_BACKEND=x11 LANG=C.UTF-8
unset WAYLAND_DISPLAY XDG_SESSION_TYPE NO_AT_BRIDGE VELNARA_CONFIG_DIR VELNARA_DATA_DIR DBUS_SESSION_BUS_ADDRESS

# The display, openbox, the session bus and the accessibility bus come from
# the tests' display script; the keyring is unlocked on that bus first.
"$here/../with_x_display.sh" --bus --wm --a11y --screen 1280x800 bash -c '
  printf e2e-keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' velnara-e2e "$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
