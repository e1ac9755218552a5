/*
 * Picks the desktop for the session and assembles its parts. The choice rests on environment
 * variables alone: a Wayland session or one without a display gets the Wayland desktop with a
 * matching diagnostic, and otherwise the X11 parts are built. There the window queries and the
 * keyboard share one locked connection, while the clipboard and the mouse hook do not use it.
 */
#include "capture/desktop/x11/x11_desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "capture/desktop/x11/atspi_desktop.hpp"
#include "capture/desktop/x11/wayland_desktop.hpp"
#include "capture/desktop/x11/x11_clipboard.hpp"
#include "capture/desktop/x11/x11_mouse_hook.hpp"
#include "capture/desktop/x11/x11_windows.hpp"

namespace velnara::desktop::x11 {
namespace {

// A variable set to the empty string counts as unset.
bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool is_wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return set("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

std::expected<desktop::Desktop, DesktopError> make_x11_desktop() {
    auto shared = std::make_shared<SharedDisplay>();
    shared->display = open_display();
    if (!shared->display)
        return std::unexpected(DesktopError{"cannot open the X display"});
    auto clipboard = make_x11_clipboard();
    if (!clipboard) {
        return std::unexpected(DesktopError{"the X server has no XFixes for the clipboard"});
    }
    // Comes after both failure returns, so a start that fails there leaves the accessibility
    // setting untouched.
    enable_desktop_accessibility();
    auto windows = std::make_shared<X11Windows>(shared);
    auto atspi = start_atspi_owner();

    desktop::Desktop made;
    made.windows = windows;
    made.com = make_atspi_com(atspi, windows);
    made.accessibility = make_atspi_accessibility(atspi, windows);
    made.clipboard = clipboard->clipboard;
    made.memory = clipboard->memory;
    made.ole = clipboard->ole;
    made.keyboard = std::make_shared<X11Keyboard>(shared);
    made.mouse_hook = make_x11_mouse_hook();
    made.clock = std::make_shared<platform::SystemClock>();
    made.threads = std::make_shared<desktop::StandardThreads>();
    return made;
}

std::expected<desktop::Desktop, DesktopError> make_desktop_for_session() {
    // An X server under Wayland sets DISPLAY as well, so this test goes first: with both variables
    // set the Wayland desktop is chosen.
    if (is_wayland_session())
        return make_wayland_desktop(wayland_diagnostic);
    if (!set("DISPLAY"))
        return make_wayland_desktop(no_display_diagnostic);
    return make_x11_desktop();
}

}  // namespace velnara::desktop::x11
