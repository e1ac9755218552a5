#!/usr/bin/env bash
# Starts the given program (inside with_x_display.sh --bus --fresh-home):
# it must take its name on the session bus, run on as "velnara", and end
# with status 0 on SIGTERM.
set -uo pipefail
program=$1
"$program" >"$HOME/velnara.log" 2>&1 &
pid=$!
name_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.velnara.desktop 2>/dev/null | grep -q true
}
for _ in $(seq 1 600); do
  name_owned && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 2
status=0
if ! kill -0 "$pid" 2>/dev/null || ! name_owned; then
  echo "  the program did not start"; status=1
elif [ "$(cat "/proc/$pid/comm")" != velnara ]; then
  echo "  the process is named $(cat "/proc/$pid/comm")"; status=1
fi
kill -TERM "$pid" 2>/dev/null
wait "$pid" || { echo "  ended with status $?"; status=1; }
[ "$status" -eq 0 ] || sed 's/^/  velnara: /' "$HOME/velnara.log"
exit "$status"
