#pragma once
// The low-level mouse hook: installed on one thread, whose message loop lets
// the desktop call the hook procedure there with every mouse event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

using HookHandle = std::uint64_t;
using ModuleHandle = std::uint64_t;

enum class MouseMessage : std::uint32_t {
    MouseMove = 0x0200,
    LeftButtonDown = 0x0201,
    LeftButtonUp = 0x0202,
    RightButtonDown = 0x0204,
    RightButtonUp = 0x0205,
    MiddleButtonDown = 0x0207,
    MiddleButtonUp = 0x0208,
    MouseWheel = 0x020A,
};

// MSLLHOOKSTRUCT: the point in screen coordinates and the event time in
// milliseconds (wrapping at 2^32).
struct MouseHookEvent {
    Point point;
    std::uint32_t time = 0;
};

// LowLevelMouseProc(nCode, wParam, lParam); `event` is null when lParam is.
// The procedure returns what call_next_hook_ex returned.
using LowLevelMouseProc = std::function<std::intptr_t(std::int32_t code, std::uint32_t message,
                                                      const MouseHookEvent* event)>;

// What may have changed a selection without a mouse gesture: key presses and
// releases, button presses and releases (any button, the wheel included) and
// changes of the foreground window anywhere on the desktop, counted while a
// hook is installed. Pointer motion alone is not counted: it selects nothing
// unless a button is held, and then the button's release is counted.
struct InputActivity {
    std::uint64_t count = 0;                     // installing and removing a hook count too
    std::chrono::steady_clock::time_point last;  // when the latest was counted
};

class MouseHook {
  public:
    virtual ~MouseHook() = default;
    virtual Win32Result<ModuleHandle> get_module_handle() = 0;
    // SetWindowsHookExW(WH_MOUSE_LL, proc, module, 0) on the calling thread.
    virtual Win32Result<HookHandle> set_windows_hook_ex_mouse_ll(LowLevelMouseProc proc,
                                                                 ModuleHandle module) = 0;
    virtual Win32Result<void> unhook_windows_hook_ex(HookHandle hook) = 0;
    // GetMessageW(NULL, 0, 0) on the calling thread: > 0 for a message, 0 at
    // the end of the loop, < 0 on failure. Hook procedures run inside it.
    virtual std::int32_t get_message() = 0;
    virtual std::intptr_t call_next_hook_ex(std::int32_t code, std::uint32_t message,
                                            const MouseHookEvent* event) = 0;
    // GetCurrentThreadId: names the hook thread to post_quit.
    virtual ThreadId get_current_thread_id() = 0;
    // PostThreadMessageW(thread, WM_QUIT, 0, 0): that thread's get_message
    // returns 0 next, which is how the hook's owner ends the loop.
    virtual Win32Result<void> post_quit(ThreadId thread) = 0;
    // Any thread; none while no hook is installed, since nothing is counted
    // then. Cheap: it reads what the hook's thread counted, it asks nobody.
    virtual std::optional<InputActivity> input_activity() = 0;
    // Calls `listener` on the hook's thread each time input is counted,
    // until another listener replaces it (an empty one removes it). It must
    // return at once: the hook's thread is delivering input.
    virtual void set_input_listener(std::function<void()> listener) = 0;
    // How many times the primary selection has been taken (by a new owner
    // or anew by the same one) while a hook is installed: an application
    // takes it when the user selects text in it. None where the desktop has
    // no primary selection or does not count it. Cheap, as input_activity.
    virtual std::optional<std::uint64_t> primary_selection_changes() { return std::nullopt; }
};

}  // namespace velnara::desktop
