#!/usr/bin/env bash
# A desktop of its own for capture on X11: openbox, a session bus with the
# accessibility bus started from it on demand, and a fresh home.
#
#     with_x11_desktop.sh <command> [args...]
exec "$(dirname "$0")/../../../with_x_display.sh" --bus --wm --a11y --fresh-home --screen 1280x800 "$@"
