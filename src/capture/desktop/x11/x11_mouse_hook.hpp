#pragma once
// The mouse hook over XInput2 raw events on the root window, on its own
// connection. Raw events carry no position, so the pointer is asked for on
// receipt; their time is the server's, in milliseconds. The same connection
// counts the input activity: raw key and button events (never which key) and
// the window manager's changes of _NET_ACTIVE_WINDOW, so nobody has to poll.

#include <memory>

#include "capture/desktop/mouse_hook.hpp"

namespace velnara::desktop::x11 {

// None when the server has no XInput 2.
std::shared_ptr<desktop::MouseHook> make_x11_mouse_hook();

}  // namespace velnara::desktop::x11
