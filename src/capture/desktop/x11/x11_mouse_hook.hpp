#pragma once
// The mouse hook over XInput2 raw events on the root window, on its own
// connection. Raw events carry no position, so the pointer is asked for on
// receipt; their time is the server's, in milliseconds.

#include <memory>

#include "platform/os/mouse_hook.hpp"

namespace velnara::x11 {

// None when the server has no XInput 2.
std::shared_ptr<os::MouseHook> make_x11_mouse_hook();

}  // namespace velnara::x11
