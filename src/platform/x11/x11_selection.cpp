/*
 * Builds the SelectionNotify event that ends a conversion, repeating the request's own fields so
 * the requestor can match it.
 */
#include "platform/x11/x11_selection.hpp"

namespace velnara::platform::x11 {

void notify_selection(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = property;
    // With an empty mask the event goes to the client that created the window.
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

}  // namespace velnara::platform::x11
