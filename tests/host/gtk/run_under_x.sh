#!/usr/bin/env bash
# The host's tests and the real program on a display of their own: openbox as
# the window manager and a session bus of their own (the program's one-copy
# name and tray live there).
#
#     run_under_x.sh <command> [args...]
exec "$(dirname "$0")/../../with_x_display.sh" --bus --wm "$@"
