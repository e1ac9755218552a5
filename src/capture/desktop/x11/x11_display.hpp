#pragma once
// One Xlib connection and the property reads every part of the X11 desktop
// makes. Xlib connections are not shared between threads here: each owner
// (window queries, the clipboard owner, the clipboard reader, the mouse hook)
// opens its own, and the one used by several callers is behind a lock.
//
// Xlib's macros (None, Always, ParentRelative) rewrite our enumerators of
// those names: every other header of ours goes before this one.

#include "capture/desktop/types.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_errors.hpp"

namespace velnara::desktop::x11 {

// Every connection here is one of ours: its protocol errors are recorded
// for the caller and never end the process (a window that went away between
// two calls is enough to cause one).
using platform::x11::DisplayPtr;

// Opens the display named by DISPLAY; none when there is no server.
[[nodiscard]] DisplayPtr open_display();

Atom atom(Display* display, const char* name);
std::string atom_name(Display* display, Atom atom);

// A window property of the given type (AnyPropertyType for any), as bytes
// (format 8), or as 32-bit items widened to long by Xlib (format 32).
struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<unsigned long> items;  // format 32
};
std::optional<Property> read_property(Display* display, Window window, Atom property,
                                      Atom type = AnyPropertyType, bool remove = false);
std::optional<unsigned long> read_cardinal(Display* display, Window window, const char* name);

// The process of the client that made `window`, as the server knows it (the
// resource extension's answer, from the other end of the client's local
// socket); 0 when it does not know (a client over the network).
desktop::ProcessId server_process_of(Display* display, Window window);

}  // namespace velnara::desktop::x11
