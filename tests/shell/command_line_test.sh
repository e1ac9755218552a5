#!/usr/bin/env bash
# The program's command line, run with no display and no session bus:
# --help and --version answer and exit 0, anything else is named on one line
# with the way to the help and exits 2, and none of them looks for a running
# copy (no lock file in $XDG_RUNTIME_DIR) or a display (a plain start with
# the same environment ends for want of one).
#
#     command_line_test.sh <path of velnara> <version>
set -uo pipefail
program=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/checks.sh
. "$here/../support/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime" && chmod 700 "$work/runtime"

# run ARGS...: the program in a bare environment; sets status, out and err.
run() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" LANG=C.UTF-8 \
    "$program" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
untouched() { [ -z "$(find "$work/runtime" "$work/home" -mindepth 1)" ]; }
one_line() { [ "$(wc -l <"$work/err")" -eq 1 ]; }

usage_first_line="Usage: velnara [--help | --version]"
for args in "--help" "-h" "--version --help"; do
  # shellcheck disable=SC2086  # the words are the arguments
  run $args
  check "velnara $args exits 0" test "$status" -eq 0
  check "velnara $args prints the usage" test "$(head -n1 "$work/out")" = "$usage_first_line"
  check "velnara $args names the options" grep -q -- '--version  show the version and exit' "$work/out"
  check "velnara $args writes nothing to stderr" test -z "$err"
  check "velnara $args takes no lock and writes no file" untouched
done

run --version
check "velnara --version exits 0" test "$status" -eq 0
check "velnara --version prints 'velnara $version'" test "$out" = "velnara $version"
check "velnara --version takes no lock and writes no file" untouched

# args|the line on stderr
while IFS='|' read -r args line; do
  # shellcheck disable=SC2086
  run $args
  check "velnara $args exits 2" test "$status" -eq 2
  check "velnara $args says: $line" test "$err" = "$line"
  check "velnara $args prints one line" one_line
  check "velnara $args prints nothing on stdout" test -z "$out"
  check "velnara $args takes no lock and writes no file" untouched
done <<'CASES'
--bogus|velnara: unknown option '--bogus' (see 'velnara --help')
-x|velnara: unknown option '-x' (see 'velnara --help')
--help --bogus|velnara: unknown option '--bogus' (see 'velnara --help')
--version=2|velnara: unknown option '--version=2' (see 'velnara --help')
notes.txt|velnara: unexpected argument 'notes.txt' (see 'velnara --help')
CASES

# The same environment without options starts the program: it takes the lock,
# then ends because there is no display.
run
check "a plain start looks for a display and ends without one" test "$status" -eq 1
check "a plain start says it has no display" grep -q 'X11 display' "$work/err"
check "a plain start takes the lock" test -e "$work/runtime/com.velnara.desktop.lock"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
