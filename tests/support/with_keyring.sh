#!/bin/sh
# Runs a program against a private, unlocked Secret Service: a session bus of
# its own (dbus-run-session) and a fresh keyring daemon whose home and runtime
# directories are temporary. Exits with the program's status.
#   with_keyring.sh <program> [arguments...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring.sh: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp" 2>/dev/null || true; }
trap cleanup EXIT INT TERM
mkdir -m 700 "$tmp/home" "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME GNOME_KEYRING_CONTROL

# The daemon creates the login keyring with the password from standard input
# and leaves it unlocked; an empty password leaves it locked.
status=0
dbus-run-session -- sh -c '
  printf testpass | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97
  "$@"
' sh "$@" || status=$?
if [ "$status" -eq 97 ]; then
  echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2
fi
exit "$status"
