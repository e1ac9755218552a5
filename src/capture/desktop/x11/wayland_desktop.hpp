#pragma once
// The desktop of a Wayland session. Wayland gives no application another's
// windows, text, clipboard or keys, so nothing here reaches them: the
// program starts and runs, and every capture fails as access denied, with a
// diagnostic naming the session on standard error.

#include "capture/desktop/desktop.hpp"

namespace velnara::desktop::x11 {

inline constexpr const char* wayland_diagnostic =
    "velnara: this is a Wayland session; capturing selections needs an X11 session";
inline constexpr const char* no_display_diagnostic =
    "velnara: no X display (DISPLAY is not set); capturing selections needs an X11 session";

// `diagnostic` is said at start-up and again at each refusal.
desktop::Desktop make_wayland_desktop(const char* diagnostic = wayland_diagnostic);

}  // namespace velnara::desktop::x11
