#pragma once
// Windows, processes and keystrokes on X11: the foreground window from the
// window manager's EWMH properties, its process from the X resource
// extension (or `_NET_WM_PID` where the server cannot tell), the executable
// from /proc (for an interpreter, the class of its windows), and keys
// through XTest.

#include <memory>
#include <mutex>

#include "capture/desktop/keyboard.hpp"
#include "capture/desktop/windows.hpp"
#include "capture/desktop/x11/toolkit_quirks.hpp"
#include "capture/desktop/x11/x11_display.hpp"

namespace velnara::desktop::x11 {

// A connection several threads call through, one call at a time.
struct SharedDisplay {
    DisplayPtr display;
    std::mutex mutex;  // guards every use of `display`
};

class X11Windows final : public desktop::Windows {
  public:
    explicit X11Windows(std::shared_ptr<SharedDisplay> shared);

    desktop::WindowHandle get_foreground_window() override;
    desktop::WindowThreadProcess get_window_thread_process_id(
        desktop::WindowHandle window) override;
    desktop::ProcessId get_window_owner_process_id(desktop::WindowHandle window) override;
    desktop::ProcessId get_current_process_id() override;
    desktop::Win32Result<desktop::Point> get_cursor_pos() override;
    desktop::WindowHandle window_from_point(desktop::Point point) override;
    desktop::WindowHandle get_ancestor_root(desktop::WindowHandle window) override;
    std::int32_t get_window_text_length(desktop::WindowHandle window) override;
    std::u16string get_window_text(desktop::WindowHandle window,
                                   std::int32_t buffer_units) override;
    bool is_window_visible(desktop::WindowHandle window) override;
    desktop::Win32Result<desktop::Rect> get_window_rect(desktop::WindowHandle window) override;
    std::vector<std::u16string> get_class_names(desktop::WindowHandle window) override;
    desktop::Win32Result<void> enum_windows(
        const std::function<bool(desktop::WindowHandle)>& callback) override;
    bool set_foreground_window(desktop::WindowHandle window) override;
    desktop::WindowHandle get_active_window() override;
    desktop::WindowHandle get_desktop_window() override;
    desktop::Win32Result<desktop::ProcessHandle> open_process(
        desktop::ProcessId process_id, desktop::ProcessAccess access) override;
    desktop::Win32Result<std::u16string> query_full_process_image_name(
        desktop::ProcessHandle process, std::uint32_t buffer_units) override;
    desktop::Win32Result<void> close_handle(desktop::ProcessHandle handle) override;
    std::uint32_t get_double_click_time() override;
    std::int32_t get_system_metrics(desktop::SystemMetric metric) override;

    // The margin GTK draws around the window inside it, where the window
    // has one (see read_frame_extents).
    std::optional<FrameExtents> get_frame_extents(desktop::WindowHandle window);

  private:
    std::u16string title_units(Window window);
    Window client_window_below(Window top);

    std::shared_ptr<SharedDisplay> shared_;
};

class X11Keyboard final : public desktop::Keyboard {
  public:
    explicit X11Keyboard(std::shared_ptr<SharedDisplay> shared);
    ~X11Keyboard() override;
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;
    std::int16_t vk_key_scan(char16_t character) override;
    desktop::Win32Result<void> send_input(const desktop::KeyInput& input) override;
    bool accepts_unicode_input() override;
    desktop::ServerTime server_time() override;

  private:
    std::shared_ptr<SharedDisplay> shared_;
    Window clock_window_ = None;  // made on first use, under the display's lock
};

// The margin GTK draws around its window inside its X window, as it writes
// it into the window's `_GTK_FRAME_EXTENTS` (four CARDINALs: left, right,
// top, bottom); none when the window has no such property or it is not four
// numbers a window can have.
std::optional<FrameExtents> read_frame_extents(Display* display, Window window);

// The double-click time (ms) and distance (px) from the XSETTINGS daemon;
// 400 ms and 5 px (the toolkit defaults) when there is none.
struct DoubleClickSettings {
    std::uint32_t time_ms = 400;
    std::int32_t distance = 5;
};
DoubleClickSettings read_double_click_settings(Display* display);

}  // namespace velnara::desktop::x11
