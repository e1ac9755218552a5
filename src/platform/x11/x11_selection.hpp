#pragma once
// Answering a selection request as its owner.

#include <X11/Xlib.h>

namespace velnara::platform::x11 {

// Tells the requestor of `request` that the conversion is over: the data
// stands in `property` on its window, or None where the target could not be
// converted. The event is sent and the connection flushed.
void notify_selection(Display* display, const XSelectionRequestEvent& request, Atom property);

}  // namespace velnara::platform::x11
