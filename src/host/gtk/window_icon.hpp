#pragma once
// The default icon of the application's windows: the application's mark by
// its name in the icon theme, so that the window manager, alt-tab and docks
// get it at every size they draw; the built-in images of the same mark when
// the theme has none.

namespace velnara::host {

// Makes the icon the default of every window the program opens (main thread,
// GTK initialised).
void install_default_window_icon();

}  // namespace velnara::host
