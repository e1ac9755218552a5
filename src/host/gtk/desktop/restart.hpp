#pragma once
// Restarting the program in place: the same process id, executable,
// arguments and environment, with a fresh image.

#include "host/gtk/desktop/desktop_types.hpp"

namespace velnara::host::gtk {

class X11Shortcuts;
class TrayIndicator;
class SingleInstance;

// Frees what the new image must find free, in this order:
//   1. the shortcut grabs (else the new image finds its own old grab taken,
//      falls back to the next candidate and writes that into the settings);
//   2. the tray item and its icon directory (else two menus are exported);
//   3. the one-copy name or lock, last, so no other start slips in between;
// then replaces the process with its executable (by the resolved path, so the
// process keeps its name; /proc/self/exe when that file is gone), the arguments it was
// started with (/proc/self/cmdline, untouched by GTK's option parsing) and
// the current environment. Any of the three may be null. Returns only when
// the new image could not be started; the facilities are released by then.
[[nodiscard]] DesktopError restart_in_place(X11Shortcuts* shortcuts, TrayIndicator* tray,
                                            SingleInstance* instance);

}  // namespace velnara::host::gtk
