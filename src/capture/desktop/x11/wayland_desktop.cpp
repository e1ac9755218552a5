#include "capture/desktop/x11/wayland_desktop.hpp"

#include <unistd.h>

#include <cstdio>

namespace velnara::x11 {
namespace {

class Diagnostic {
  public:
    explicit Diagnostic(const char* text) : text_(text) {}
    void say() const { std::fprintf(stderr, "%s\n", text_); }

  private:
    const char* text_;
};

// No window of another application can be seen: there is no foreground
// window and nothing to list. Our own process id and the pointer defaults
// are still true.
class WaylandWindows final : public os::Windows {
  public:
    os::WindowHandle get_foreground_window() override { return 0; }
    os::WindowThreadProcess get_window_thread_process_id(os::WindowHandle) override { return {}; }
    os::ProcessId get_current_process_id() override { return static_cast<os::ProcessId>(getpid()); }
    os::Win32Result<os::Point> get_cursor_pos() override {
        return std::unexpected(os::win32_error::access_denied);
    }
    os::WindowHandle window_from_point(os::Point) override { return 0; }
    os::WindowHandle get_ancestor_root(os::WindowHandle) override { return 0; }
    std::int32_t get_window_text_length(os::WindowHandle) override { return 0; }
    std::u16string get_window_text(os::WindowHandle, std::int32_t) override { return {}; }
    bool is_window_visible(os::WindowHandle) override { return false; }
    os::Win32Result<void> enum_windows(const std::function<bool(os::WindowHandle)>&) override {
        return {};
    }
    bool set_foreground_window(os::WindowHandle) override { return false; }
    os::WindowHandle get_active_window() override { return 0; }
    os::WindowHandle get_desktop_window() override { return 0; }
    os::Win32Result<os::ProcessHandle> open_process(os::ProcessId, os::ProcessAccess) override {
        return std::unexpected(os::win32_error::access_denied);
    }
    os::Win32Result<std::u16string> query_full_process_image_name(os::ProcessHandle,
                                                                  std::uint32_t) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
    os::Win32Result<void> close_handle(os::ProcessHandle) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
    // The toolkit defaults, as without a settings daemon on X11.
    std::uint32_t get_double_click_time() override { return 400; }
    std::int32_t get_system_metrics(os::SystemMetric) override { return 5; }
};

// Every capture starts here and is refused, saying why.
class WaylandCom final : public os::Com {
  public:
    explicit WaylandCom(Diagnostic diagnostic) : diagnostic_(diagnostic) {}
    os::HResult co_initialize_ex(os::Apartment) override {
        diagnostic_.say();
        return os::hresult::e_access_denied;
    }
    void co_uninitialize() override {}
    os::ComResult<std::shared_ptr<os::UiAutomation>> create_ui_automation() override {
        return std::unexpected(os::hresult::e_access_denied);
    }

  private:
    Diagnostic diagnostic_;
};

class WaylandAccessibility final : public os::Accessibility {
  public:
    os::ComResult<os::AccessiblePtr> accessible_object_from_window(os::WindowHandle,
                                                                   std::int32_t) override {
        return std::unexpected(os::hresult::e_access_denied);
    }
    os::ComResult<std::int32_t> accessible_children(const os::AccessiblePtr&, std::int32_t,
                                                    std::span<os::Variant>) override {
        return std::unexpected(os::hresult::e_access_denied);
    }
};

// Another application's clipboard is out of reach, so ours is not offered
// either: copying would put text where the capture could never read it back.
class WaylandClipboard final : public os::Clipboard, public os::OleClipboard {
  public:
    explicit WaylandClipboard(Diagnostic diagnostic) : diagnostic_(diagnostic) {}
    os::Win32Result<void> open_clipboard(os::WindowHandle) override {
        diagnostic_.say();
        return std::unexpected(os::win32_error::access_denied);
    }
    os::Win32Result<void> close_clipboard() override {
        return std::unexpected(os::win32_error::clipboard_not_open);
    }
    os::Win32Result<void> empty_clipboard() override {
        return std::unexpected(os::win32_error::clipboard_not_open);
    }
    os::Win32Result<os::ClipboardFormat> enum_clipboard_formats(os::ClipboardFormat) override {
        return std::unexpected(os::win32_error::clipboard_not_open);
    }
    os::Win32Result<std::int32_t> count_clipboard_formats() override {
        return std::unexpected(os::win32_error::access_denied);
    }
    std::u16string get_clipboard_format_name(os::ClipboardFormat, std::int32_t) override {
        return {};
    }
    os::Win32Result<bool> is_clipboard_format_available(os::ClipboardFormat) override {
        return std::unexpected(os::win32_error::access_denied);
    }
    os::Win32Result<os::GlobalHandle> get_clipboard_data(os::ClipboardFormat) override {
        return std::unexpected(os::win32_error::clipboard_not_open);
    }
    os::Win32Result<os::GlobalHandle> set_clipboard_data(os::ClipboardFormat,
                                                         os::GlobalHandle) override {
        return std::unexpected(os::win32_error::clipboard_not_open);
    }
    std::uint32_t get_clipboard_sequence_number() override { return 0; }
    os::Win32Result<os::ClipboardFormat> register_clipboard_format(std::u16string_view) override {
        return std::unexpected(os::win32_error::access_denied);
    }

    os::HResult ole_initialize() override { return os::hresult::e_access_denied; }
    void ole_uninitialize() override {}
    os::ComResult<os::DataObjectPtr> ole_get_clipboard() override {
        return std::unexpected(os::hresult::e_access_denied);
    }
    os::HResult ole_set_clipboard(const os::DataObjectPtr&) override {
        return os::hresult::e_access_denied;
    }
    os::HResult ole_flush_clipboard() override { return os::hresult::e_access_denied; }

  private:
    Diagnostic diagnostic_;
};

// Clipboard blocks only ever travel to the clipboard, which is out of reach.
class WaylandMemory final : public os::GlobalMemory {
  public:
    os::Win32Result<os::GlobalHandle> global_alloc(std::uint32_t, std::size_t) override {
        return std::unexpected(os::win32_error::not_enough_memory);
    }
    os::Win32Result<std::byte*> global_lock(os::GlobalHandle) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
    os::Win32Result<void> global_unlock(os::GlobalHandle) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
    os::Win32Result<std::size_t> global_size(os::GlobalHandle) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
    os::Win32Result<void> global_free(os::GlobalHandle) override {
        return std::unexpected(os::win32_error::invalid_handle);
    }
};

// Keys would go to whichever of our own windows has the focus, never to
// another application.
class WaylandKeyboard final : public os::Keyboard {
  public:
    std::int16_t vk_key_scan(char16_t) override { return -1; }
    os::Win32Result<void> send_input(const os::KeyInput&) override {
        return std::unexpected(os::win32_error::access_denied);
    }
};

}  // namespace

os::Platform make_wayland_desktop(const char* diagnostic) {
    const Diagnostic why(diagnostic);
    why.say();
    auto clipboard = std::make_shared<WaylandClipboard>(why);
    os::Platform platform;
    platform.windows = std::make_shared<WaylandWindows>();
    platform.com = std::make_shared<WaylandCom>(why);
    platform.accessibility = std::make_shared<WaylandAccessibility>();
    platform.clipboard = clipboard;
    platform.ole = clipboard;
    platform.memory = std::make_shared<WaylandMemory>();
    platform.keyboard = std::make_shared<WaylandKeyboard>();
    // No pointer events of other applications reach us: no mouse hook.
    platform.clock = std::make_shared<os::SystemClock>();
    platform.threads = std::make_shared<os::StandardThreads>();
    return platform;
}

}  // namespace velnara::x11
