/*
 * Builds a desktop whose window, accessibility, clipboard, memory and keyboard parts answer at
 * once with a fixed value or error and talk to no display server. make_wayland_desktop creates
 * these parts and joins them to a working clock and thread service. Two of them, the COM and
 * clipboard parts, carry a copy of the diagnostic and print it when a caller tries to start work
 * through them; the others refuse silently. The parts store nothing else, so no answer depends on
 * an earlier call.
 */
#include "capture/desktop/x11/wayland_desktop.hpp"

#include <unistd.h>

#include <cstdio>

namespace velnara::desktop::x11 {
namespace {

// Keeps the pointer, not a copy of the text: the string must be non-null and outlive every part
// that holds a Diagnostic. String literals meet this.
class Diagnostic {
  public:
    explicit Diagnostic(const char* text) : text_(text) {}
    // The text is passed as an argument to "%s", so a percent sign in it prints as itself. The
    // newline is added here.
    void say() const { std::fprintf(stderr, "%s\n", text_); }

  private:
    const char* text_;
};

// No window of another application can be seen: there is no foreground
// window and nothing to list. Our own process id and the pointer defaults
// are still true.
class WaylandWindows final : public desktop::Windows {
  public:
    desktop::WindowHandle get_foreground_window() override { return 0; }
    desktop::WindowThreadProcess get_window_thread_process_id(desktop::WindowHandle) override {
        return {};
    }
    desktop::ProcessId get_current_process_id() override {
        return static_cast<desktop::ProcessId>(getpid());
    }
    // An error rather than a made-up point: a caller could not tell (0, 0) from a real position.
    desktop::Win32Result<desktop::Point> get_cursor_pos() override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    desktop::WindowHandle window_from_point(desktop::Point) override { return 0; }
    desktop::WindowHandle get_ancestor_root(desktop::WindowHandle) override { return 0; }
    // Agrees with get_window_text, which gives an empty string whatever length is asked for.
    std::int32_t get_window_text_length(desktop::WindowHandle) override { return 0; }
    std::u16string get_window_text(desktop::WindowHandle, std::int32_t) override { return {}; }
    bool is_window_visible(desktop::WindowHandle) override { return false; }
    desktop::Win32Result<desktop::Rect> get_window_rect(desktop::WindowHandle) override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    std::vector<std::u16string> get_class_names(desktop::WindowHandle) override { return {}; }
    // Succeeds without calling the callback, so a caller sees an empty list of windows and not a
    // failed listing.
    desktop::Win32Result<void> enum_windows(
        const std::function<bool(desktop::WindowHandle)>&) override {
        return {};
    }
    bool set_foreground_window(desktop::WindowHandle) override { return false; }
    desktop::WindowHandle get_active_window() override { return 0; }
    desktop::WindowHandle get_desktop_window() override { return 0; }
    desktop::Win32Result<desktop::ProcessHandle> open_process(desktop::ProcessId,
                                                              desktop::ProcessAccess) override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    // open_process never hands out a handle, so any handle passed here or to close_handle is
    // invalid.
    desktop::Win32Result<std::u16string> query_full_process_image_name(desktop::ProcessHandle,
                                                                       std::uint32_t) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
    desktop::Win32Result<void> close_handle(desktop::ProcessHandle) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
    // The toolkit defaults, as without a settings daemon on X11.
    std::uint32_t get_double_click_time() override { return 400; }
    // The metric is ignored: each one gets 5, including any added to the enumeration later.
    std::int32_t get_system_metrics(desktop::SystemMetric) override { return 5; }
};

// Every capture starts here and is refused, saying why.
class WaylandCom final : public desktop::Com {
  public:
    explicit WaylandCom(Diagnostic diagnostic) : diagnostic_(diagnostic) {}
    // Nothing remembers that the text was already said: three attempts print three lines, after
    // the one from start-up.
    [[nodiscard]] desktop::HResult co_initialize_ex(desktop::Apartment) override {
        diagnostic_.say();
        return desktop::hresult::e_access_denied;
    }
    void co_uninitialize() override {}
    // Refuses on its own account too, so a caller that ignored the failed co_initialize_ex still
    // gets no automation object.
    desktop::ComResult<std::shared_ptr<desktop::UiAutomation>> create_ui_automation() override {
        return std::unexpected(desktop::hresult::e_access_denied);
    }

  private:
    Diagnostic diagnostic_;
};

class WaylandAccessibility final : public desktop::Accessibility {
  public:
    desktop::ComResult<desktop::AccessiblePtr> accessible_object_from_window(
        desktop::WindowHandle, std::int32_t) override {
        return std::unexpected(desktop::hresult::e_access_denied);
    }
    // The span is left untouched, so on this error its elements hold only what the caller put
    // there.
    desktop::ComResult<std::int32_t> accessible_children(const desktop::AccessiblePtr&,
                                                         std::int32_t,
                                                         std::span<desktop::Variant>) override {
        return std::unexpected(desktop::hresult::e_access_denied);
    }
};

// Another application's clipboard is out of reach, so ours is not offered
// either: copying would put text where the capture could never read it back.
class WaylandClipboard final : public desktop::Clipboard, public desktop::OleClipboard {
  public:
    explicit WaylandClipboard(Diagnostic diagnostic) : diagnostic_(diagnostic) {}
    // Never succeeds, and the other errors follow from that. Calls that work on an opened
    // clipboard (close, empty, enumerate, get, set) report clipboard_not_open; counting, the
    // availability check and registration report access_denied.
    desktop::Win32Result<void> open_clipboard(desktop::WindowHandle) override {
        diagnostic_.say();
        return std::unexpected(desktop::win32_error::access_denied);
    }
    desktop::Win32Result<void> close_clipboard() override {
        return std::unexpected(desktop::win32_error::clipboard_not_open);
    }
    desktop::Win32Result<void> empty_clipboard() override {
        return std::unexpected(desktop::win32_error::clipboard_not_open);
    }
    desktop::Win32Result<desktop::ClipboardFormat> enum_clipboard_formats(
        desktop::ClipboardFormat) override {
        return std::unexpected(desktop::win32_error::clipboard_not_open);
    }
    desktop::Win32Result<std::int32_t> count_clipboard_formats() override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    std::u16string get_clipboard_format_name(desktop::ClipboardFormat, std::int32_t) override {
        return {};
    }
    desktop::Win32Result<bool> is_clipboard_format_available(desktop::ClipboardFormat) override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    desktop::Win32Result<desktop::GlobalHandle> get_clipboard_data(
        desktop::ClipboardFormat) override {
        return std::unexpected(desktop::win32_error::clipboard_not_open);
    }
    // The handle is neither examined nor kept, so nothing passes to the clipboard.
    desktop::Win32Result<desktop::GlobalHandle> set_clipboard_data(desktop::ClipboardFormat,
                                                                   desktop::GlobalHandle) override {
        return std::unexpected(desktop::win32_error::clipboard_not_open);
    }
    // Constant, so comparing the number before and after a copy never shows a change; a caller
    // waiting for one needs its own time limit.
    std::uint32_t get_clipboard_sequence_number() override { return 0; }
    desktop::Win32Result<desktop::ClipboardFormat> register_clipboard_format(
        std::u16string_view) override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    desktop::ClipboardOwner get_clipboard_owner() override { return {}; }
    desktop::WindowHandle get_primary_selection_owner() override { return 0; }
    // No value rather than an empty string, which would claim that a selection was read and held
    // no text.
    std::optional<std::u16string> get_primary_selection_text() override { return std::nullopt; }
    std::uint32_t get_clipboard_reads(desktop::ProcessId) override { return 0; }
    void hand_over_clipboard_at_exit() override {}

    // Fails without printing; in this class only open_clipboard says the diagnostic.
    [[nodiscard]] desktop::HResult ole_initialize() override {
        return desktop::hresult::e_access_denied;
    }
    void ole_uninitialize() override {}
    desktop::ComResult<desktop::DataObjectPtr> ole_get_clipboard() override {
        return std::unexpected(desktop::hresult::e_access_denied);
    }
    [[nodiscard]] desktop::HResult ole_set_clipboard(const desktop::DataObjectPtr&) override {
        return desktop::hresult::e_access_denied;
    }
    [[nodiscard]] desktop::HResult ole_flush_clipboard() override {
        return desktop::hresult::e_access_denied;
    }

  private:
    Diagnostic diagnostic_;
};

// Clipboard blocks only ever travel to the clipboard, which is out of reach.
class WaylandMemory final : public desktop::GlobalMemory {
  public:
    // Refused for every size, zero included. As no block ever exists, the four calls below can
    // answer invalid_handle without keeping a table.
    desktop::Win32Result<desktop::GlobalHandle> global_alloc(std::uint32_t, std::size_t) override {
        return std::unexpected(desktop::win32_error::not_enough_memory);
    }
    desktop::Win32Result<std::byte*> global_lock(desktop::GlobalHandle) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
    desktop::Win32Result<void> global_unlock(desktop::GlobalHandle) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
    desktop::Win32Result<std::size_t> global_size(desktop::GlobalHandle) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
    desktop::Win32Result<void> global_free(desktop::GlobalHandle) override {
        return std::unexpected(desktop::win32_error::invalid_handle);
    }
};

// Keys would go to whichever of our own windows has the focus, never to
// another application.
class WaylandKeyboard final : public desktop::Keyboard {
  public:
    // The Win32 answer for a character no key produces: -1 is 0xFFFF, so both the key code byte
    // and the shift state byte read 0xFF.
    std::int16_t vk_key_scan(char16_t) override { return -1; }
    desktop::Win32Result<void> send_input(const desktop::KeyInput&) override {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    // Closes the other route as well: a caller that finds no key for a character is not led to
    // send it as Unicode input, which send_input would refuse.
    bool accepts_unicode_input() override { return false; }
};

}  // namespace

// Opens no connection and has no failure result, so it also serves when there is no display at
// all.
desktop::Desktop make_wayland_desktop(const char* diagnostic) {
    const Diagnostic why(diagnostic);
    // Said here and not in the constructors, so start-up prints one line although two parts hold a
    // copy.
    why.say();
    // One object behind both the clipboard and ole members; it lives until the last of the two
    // pointers is released.
    auto clipboard = std::make_shared<WaylandClipboard>(why);
    desktop::Desktop made;
    made.windows = std::make_shared<WaylandWindows>();
    made.com = std::make_shared<WaylandCom>(why);
    made.accessibility = std::make_shared<WaylandAccessibility>();
    made.clipboard = clipboard;
    made.ole = clipboard;
    made.memory = std::make_shared<WaylandMemory>();
    made.keyboard = std::make_shared<WaylandKeyboard>();
    // No pointer events of other applications reach us: no mouse hook.
    made.clock = std::make_shared<platform::SystemClock>();
    made.threads = std::make_shared<desktop::StandardThreads>();
    return made;
}

}  // namespace velnara::desktop::x11
