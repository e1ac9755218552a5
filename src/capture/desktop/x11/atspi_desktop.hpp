#pragma once
// UI Automation and the IAccessible2 walk answered through AT-SPI.
//
// The capture talks AT-SPI over a connection of its own to the
// accessibility bus, never through libatspi's shared one: in the desktop
// program that one carries the program's own windows' accessibility and is
// served by the main loop, which must keep answering screen readers at all
// times. The calls are plain D-Bus method calls, safe from any thread. Every
// call has a 200 ms time-out, so an application that has stopped answering
// costs a fraction of a second, not the bus's default of twenty-five.
//
// Offsets: AT-SPI counts characters (code points); the capture code counts
// UTF-16 units as its desktop does, so the text objects convert both ways.
// Embedded objects (U+FFFC in a browser document's text) are followed to the
// object they stand for, and U+FFFC and U+FEFF never reach a captured text.

#include <memory>

#include "capture/desktop/accessible.hpp"
#include "capture/desktop/automation.hpp"
#include "capture/desktop/x11/x11_windows.hpp"

namespace velnara::desktop::x11 {

class AtspiOwner;

// Connects to the accessibility bus; a desktop without one still gets an
// owner whose every call fails, so that the clipboard fallback keeps working.
std::shared_ptr<AtspiOwner> start_atspi_owner();

// Switches the desktop's accessibility on (org.a11y.Status IsEnabled), as
// assistive tools do, when it is off. Toolkits read it when they start.
void enable_desktop_accessibility();

// COM start-up has no meaning here; the UI Automation object is AT-SPI's.
std::shared_ptr<desktop::Com> make_atspi_com(std::shared_ptr<AtspiOwner> owner,
                                             std::shared_ptr<X11Windows> windows);
std::shared_ptr<desktop::Accessibility> make_atspi_accessibility(
    std::shared_ptr<AtspiOwner> owner, std::shared_ptr<X11Windows> windows);

}  // namespace velnara::desktop::x11
