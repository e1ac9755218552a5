#pragma once
// Everything the capture layer asks of the operating system, in one value.
// Each member is shared so that a helper thread that outlives its caller keeps
// the facilities it uses alive.

#include <memory>

#include "platform/os/accessible.hpp"
#include "platform/os/automation.hpp"
#include "platform/os/clipboard.hpp"
#include "platform/os/clock.hpp"
#include "platform/os/keyboard.hpp"
#include "platform/os/mouse_hook.hpp"
#include "platform/os/threads.hpp"
#include "platform/os/windows.hpp"

namespace velnara::os {

struct Platform {
    std::shared_ptr<Windows> windows;
    std::shared_ptr<Com> com;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<GlobalMemory> memory;
    std::shared_ptr<OleClipboard> ole;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<MouseHook> mouse_hook;  // absent where no hook can be installed
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Threads> threads;
};

}  // namespace velnara::os
