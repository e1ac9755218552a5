#pragma once
// The X11 connections this program opens for itself, and their protocol
// errors. The process's X error handler is not ours: under GTK it is GDK's,
// which GDK also replaces for the length of each of its error traps. So
// nothing here installs or swaps a handler. Each connection of ours carries
// its own error hook instead (Xlib's per-connection wire-to-error procedure,
// which runs before any handler): an error on it is recorded with the serial
// of the request that caused it, for the code that made that request, and
// never reaches the process's handler (Xlib's default one ends the process).
// Errors on every other connection go to whatever handler is installed.

#include <X11/Xlib.h>

#include <memory>
#include <optional>

namespace velnara::platform::x11 {

struct ProtocolError {
    unsigned long serial = 0;  // the failed request's
    int error_code = 0;        // BadAccess, BadWindow, ...
    int request_code = 0;
    int minor_code = 0;
};

struct DisplayCloser {
    void operator()(Display* display) const;
};
// A connection of ours; closing it forgets its errors.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Connects to `name` (null or empty: $DISPLAY) with the error hook in place;
// none when there is no server. The descriptor is closed on exec: a
// restarted process must not keep our connections (and their grabs) open.
[[nodiscard]] DisplayPtr open_display(const char* name = nullptr);

// The serial the next request on `display` will carry: what to pass to
// sync_errors to hear about the requests made from now on.
unsigned long next_serial(Display* display);

// Sends every request made so far, waits for the server to have handled
// them, and gives the first error caused by a request at or after
// `first_serial`. Errors recorded up to now are forgotten either way.
[[nodiscard]] std::optional<ProtocolError> sync_errors(Display* display,
                                                       unsigned long first_serial);

}  // namespace velnara::platform::x11
