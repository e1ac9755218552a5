#pragma once
// The real Linux desktop behind the capture layer: X11 windows and
// processes, AT-SPI for accessible text, X selections for the clipboard,
// XTest for keys and XInput2 for the mouse hook.

#include <expected>

#include "capture/desktop/desktop.hpp"
#include "platform/x11/desktop_error.hpp"

namespace velnara::desktop::x11 {

using platform::x11::DesktopError;

// The X11 desktop on the display named by DISPLAY. Switches the desktop's
// accessibility on when it is off.
[[nodiscard]] std::expected<desktop::Desktop, DesktopError> make_x11_desktop();

// True in a Wayland session: capture cannot reach other applications there.
bool is_wayland_session();

// The desktop for this session: the X11 desktop when DISPLAY is set and the
// session is not Wayland (an X server under Wayland sees only the windows it
// serves itself); otherwise a desktop on which the program runs and every
// capture fails as access denied, with a diagnostic on standard error naming
// the reason (see wayland_desktop.hpp).
[[nodiscard]] std::expected<desktop::Desktop, DesktopError> make_desktop_for_session();

}  // namespace velnara::desktop::x11
