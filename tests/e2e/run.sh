#!/usr/bin/env bash
# The end-to-end stage: builds the text application, then runs the scenarios
# against the built program on a desktop of its own. The last line is
# "N passed, N failed"; screenshots land in <build dir>/e2e.
#
#     tests/e2e/run.sh <build dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out="$build/e2e"
program="$build/src/velnara"
mkdir -p "$out"
rm -f "$out"/*.png

[ -x "$program" ] || { echo "e2e: $program is not built"; echo "0 passed, 1 failed"; exit 1; }
if [ ! "$out/text_app" -nt "$here/text_app.c" ]; then
  # shellcheck disable=SC2046
  cc -O1 -Wall -Wextra -o "$out/text_app" "$here/text_app.c" $(pkg-config --cflags --libs gtk+-3.0 x11 xtst) \
    || { echo "e2e: the text application does not build"; echo "0 passed, 1 failed"; exit 1; }
fi
exec "$here/session.sh" node "$here/run.mjs" "$program" "$out/text_app" "$out"
