#pragma once
// What the desktop facilities (global shortcut, tray, one running copy,
// restart) share: their failure value (the one desktop failure of the X11
// layer) and the way they reach the main loop.
// They know nothing of the Host interface; the GTK host owns them and maps
// their failures to its own.

#include <functional>

#include "platform/x11/desktop_error.hpp"

namespace velnara::host::gtk {

using platform::x11::DesktopError;

// Runs a task on the main loop after everything posted before it. Must be
// safe to call from any thread.
using Post = std::function<void(std::function<void()> task)>;

}  // namespace velnara::host::gtk
