#!/usr/bin/env bash
# scripts/run's quick path: run twice, the second time with nothing changed
# and with apt-get, apt and npm on the PATH replaced by stand-ins that fail
# and leave a note. The second run must start the program all the same,
# without calling any of them. Runs the real script on a desktop of its own;
# the last line is "N passed, N failed".
#
#     tests/scripts/run_quick_path.sh <build dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)

if [ -z "${VELNARA_RUN_TEST_INSIDE:-}" ]; then
  VELNARA_RUN_TEST_INSIDE=1 exec "$root/tests/with_x_display.sh" --bus --fresh-home "$0" "$build"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../support/checks.sh
. "$here/../support/checks.sh"

mkdir "$work/stubs"
for tool in apt-get apt npm npx; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done

name_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.velnara.desktop 2>/dev/null | grep -q true
}

# start LOG [PATH]: runs scripts/run in the background until the program
# holds its name on the bus and still runs two seconds later.
start() {
  local log=$1 path=${2:-$PATH}
  PATH="$path" VELNARA_RUN_BUILD_DIR="$build" "$root/scripts/run" >"$log" 2>&1 &
  pid=$!
  # A first run may set up and build; a slow machine gets five minutes.
  for _ in $(seq 1 3000); do
    name_owned && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 2
  kill -0 "$pid" 2>/dev/null && name_owned
}

# stop: SIGTERM ends the program as the tray's quit entry does.
stop() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  pid=""
  for _ in $(seq 1 100); do
    name_owned || break
    sleep 0.1
  done
  return "$status"
}

comm_is_velnara() { [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = velnara ]; }

check "first run starts the program" start "$work/first.log"
check "the started process is velnara" comm_is_velnara
check "SIGTERM ends it cleanly" stop
[ "$failed" -eq 0 ] || sed 's/^/  first run: /' "$work/first.log"

check "second run, nothing changed, starts with apt and npm unavailable" \
  start "$work/second.log" "$work/stubs:$PATH"
check "the second run called neither apt nor npm" test ! -e "$work/called"
check "the second run ends cleanly" stop
if [ -e "$work/called" ]; then sed 's/^/  called: /' "$work/called"; fi
[ "$failed" -eq 0 ] || sed 's/^/  second run: /' "$work/second.log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
