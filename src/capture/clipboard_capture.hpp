#pragma once
// The clipboard capture helper, thread `velnara-clipboard-capture`: the last
// fallback of a capture. It saves the clipboard, sends Ctrl+C to the target
// window, waits until the clipboard has been updated and has settled, reads
// the copied text and puts the saved clipboard back.
//
// It never destroys what the user had on the clipboard without being allowed
// to: before any key is sent it decides whether the clipboard can be saved
// whole, and refuses the capture when it cannot (unless the user has chosen
// the mode without preservation, where the OLE clipboard is saved instead).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/clipboard_guards.hpp"
#include "capture/clipboard_snapshot.hpp"
#include "capture/desktop/desktop.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr const char* clipboard_capture_thread_name = "velnara-clipboard-capture";

inline constexpr std::u16string_view copy_key_text = u"{CTRL}C";
inline constexpr std::chrono::milliseconds copy_wait_deadline{1200};
inline constexpr std::chrono::milliseconds copy_poll_interval{25};
inline constexpr std::chrono::milliseconds copy_settle_time{100};
inline constexpr std::size_t max_copied_text_units = 100'002;

// The copied text exactly as read (not trimmed), and what went wrong in saving
// or restoring the user's clipboard, if anything.
struct ClipboardCaptureText {
    std::string text;
    std::optional<domain::CaptureWarning> warning;
    friend bool operator==(const ClipboardCaptureText&, const ClipboardCaptureText&) = default;
};
using ClipboardCaptureResult = std::expected<ClipboardCaptureText, domain::SelectionUnavailable>;

// ---- the helper ----

// The helper's body, run on its own thread: `target` is the window that was
// in the foreground when the capture began (0 for none). A stop request
// (the capture has answered, or the program ends) ends the wait at once:
// the clipboard is given back and the capture fails as timed out.
//
// A clipboard that nobody changed after the copy key (the application
// copied nothing) is left alone: putting back what is still there would
// only take the clipboard from its owner.
ClipboardCaptureResult clipboard_capture_worker(const desktop::Desktop& platform,
                                                desktop::WindowHandle target,
                                                bool without_preservation,
                                                std::stop_token stop = {});

// The thread's entry: the helper's result, or none when it stopped abnormally.
std::optional<ClipboardCaptureResult> clipboard_thread_main(const desktop::Desktop& platform,
                                                            desktop::WindowHandle target,
                                                            bool without_preservation,
                                                            std::stop_token stop = {});

// Starts the helper thread and joins it; a thread that cannot be started or
// stops abnormally becomes a clipboardUnavailable failure of its own.
ClipboardCaptureResult run_clipboard_capture(const desktop::Desktop& platform,
                                             desktop::WindowHandle target,
                                             bool without_preservation, std::stop_token stop = {});

}  // namespace velnara::capture
