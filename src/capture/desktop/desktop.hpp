#pragma once
// Everything the capture layer asks of the operating system, in one value.
// Each member is shared so that a helper thread that outlives its caller keeps
// the facilities it uses alive.

#include <memory>

#include "capture/desktop/accessible.hpp"
#include "capture/desktop/automation.hpp"
#include "capture/desktop/clipboard.hpp"
#include "capture/desktop/keyboard.hpp"
#include "capture/desktop/mouse_hook.hpp"
#include "capture/desktop/threads.hpp"
#include "capture/desktop/windows.hpp"
#include "platform/clock.hpp"

namespace velnara::desktop {

struct Desktop {
    std::shared_ptr<Windows> windows;
    std::shared_ptr<Com> com;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<GlobalMemory> memory;
    std::shared_ptr<OleClipboard> ole;
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<MouseHook> mouse_hook;  // absent where no hook can be installed
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<Threads> threads;
};

}  // namespace velnara::desktop
