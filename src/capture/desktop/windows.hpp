#pragma once
// Windows, processes, the cursor and the pointer metrics: the window-manager
// calls of the capture layer, one method per call. Texts come back as the
// UTF-16 units the desktop holds; decoding them (and what to do with unpaired
// surrogates) is the caller's business.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

struct WindowThreadProcess {
    ThreadId thread_id = 0;  // 0 when the window is not valid
    ProcessId process_id = 0;
};

enum class ProcessAccess : std::uint8_t { QueryLimitedInformation };

enum class SystemMetric : std::uint8_t { DoubleClickWidth, DoubleClickHeight };

class Windows {
  public:
    virtual ~Windows() = default;

    // GetForegroundWindow: 0 when no window is in the foreground.
    virtual WindowHandle get_foreground_window() = 0;
    // GetWindowThreadProcessId: both 0 for a window that is not valid.
    virtual WindowThreadProcess get_window_thread_process_id(WindowHandle window) = 0;
    // The process that made `window` as the system itself knows it, fit to
    // prove who owns the window: 0 where only the window's own word would
    // say (on X11 a property any program can write). Where the system
    // always knows, the process get_window_thread_process_id gives.
    virtual ProcessId get_window_owner_process_id(WindowHandle window) {
        return get_window_thread_process_id(window).process_id;
    }
    virtual ProcessId get_current_process_id() = 0;
    virtual Win32Result<Point> get_cursor_pos() = 0;
    // WindowFromPoint: the deepest visible window at the point, or 0.
    virtual WindowHandle window_from_point(Point point) = 0;
    // GetAncestor(GA_ROOT): the top-level window above `window`, or 0.
    virtual WindowHandle get_ancestor_root(WindowHandle window) = 0;
    // GetWindowTextLengthW: 0 or less when there is no title.
    virtual std::int32_t get_window_text_length(WindowHandle window) = 0;
    // GetWindowTextW into a buffer of `buffer_units` units (terminator included):
    // the units copied, at most buffer_units - 1.
    virtual std::u16string get_window_text(WindowHandle window, std::int32_t buffer_units) = 0;
    virtual bool is_window_visible(WindowHandle window) = 0;
    // GetWindowRect: the window's rectangle in screen pixels.
    virtual Win32Result<Rect> get_window_rect(WindowHandle window) = 0;
    // GetClassNameW: the names of the window's class, as the desktop keeps
    // them (on X11 both parts of WM_CLASS, instance then class); empty when
    // it has none.
    virtual std::vector<std::u16string> get_class_names(WindowHandle window) = 0;
    // EnumWindows: the top-level windows, topmost first, until `callback`
    // returns false. On failure the error is the last error, which may be 0.
    virtual Win32Result<void> enum_windows(const std::function<bool(WindowHandle)>& callback) = 0;
    virtual bool set_foreground_window(WindowHandle window) = 0;
    // The calling thread's active window, or 0.
    virtual WindowHandle get_active_window() = 0;
    virtual WindowHandle get_desktop_window() = 0;

    // OpenProcess without handle inheritance; close the handle with close_handle.
    virtual Win32Result<ProcessHandle> open_process(ProcessId process_id, ProcessAccess access) = 0;
    // QueryFullProcessImageNameW (Win32 path form) into a buffer of `buffer_units`.
    virtual Win32Result<std::u16string> query_full_process_image_name(
        ProcessHandle process, std::uint32_t buffer_units) = 0;
    virtual Win32Result<void> close_handle(ProcessHandle handle) = 0;

    // GetDoubleClickTime and GetSystemMetrics for the gesture thresholds.
    virtual std::uint32_t get_double_click_time() = 0;
    virtual std::int32_t get_system_metrics(SystemMetric metric) = 0;
};

}  // namespace velnara::desktop
