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
//
// Once the copy key has gone out, the clipboard change it causes is ours to
// undo, however late it comes: an application whose main loop is busy (a
// long text read over accessibility) may copy seconds after the capture
// stopped waiting. A watch on a thread of its own, `velnara-late-copy`,
// keeps the saved clipboard for a grace period after the key and puts it
// back, once, when the target application's process takes the clipboard
// in that time with a server time no later than the key's. A copy any other
// program makes, or one the user makes in the target application after the
// key, is left alone and ends the watch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

inline constexpr const char* late_copy_thread_name = "velnara-late-copy";
// How long after the copy key a copy by the target application is still
// taken as the answer to it. Measured: a text editor busy with a selected
// line of 18,000 characters (seven tabs, automatic capture on) copied
// 3.9-4.9 s after the key, so a grace of half this length would miss some.
inline constexpr std::chrono::milliseconds late_copy_grace{10'000};

// The copied text exactly as read (not trimmed), and what went wrong in saving
// or restoring the user's clipboard, if anything.
struct ClipboardCaptureText {
    std::string text;
    std::optional<domain::CaptureWarning> warning;
    friend bool operator==(const ClipboardCaptureText&, const ClipboardCaptureText&) = default;
};
using ClipboardCaptureResult = std::expected<ClipboardCaptureText, domain::SelectionUnavailable>;

// What a capture leaves to the late-copy watch: the copy key went out, the
// application had copied nothing by the time the capture ended, and the
// user's clipboard, saved before the key, is still there.
struct LateCopyPending {
    std::vector<SavedClipboardFormat> saved;
    std::uint32_t sequence = 0;     // the clipboard's number, unchanged since the key
    desktop::ProcessId copier = 0;  // the target application's process
    std::chrono::steady_clock::time_point keys_sent_at;
    desktop::ServerTime keys_time = 0;  // the server time once the keys were sent; 0 unknown
};

struct ClipboardHelperOutcome {
    ClipboardCaptureResult result;
    std::optional<LateCopyPending> late_copy;
};

// The late-copy watch: at most one at a time. Its thread ends by itself at
// the end of the grace, and at once when it is stopped, replaced or goes.
class LateCopyWatch {
  public:
    LateCopyWatch() = default;
    LateCopyWatch(const LateCopyWatch&) = delete;
    LateCopyWatch& operator=(const LateCopyWatch&) = delete;
    ~LateCopyWatch() { stop(); }

    // Ends the watch in progress, then watches for `pending`. A thread that
    // cannot be started leaves nothing watched.
    void start(const desktop::Desktop& platform, LateCopyPending pending);
    // Ends the watch in progress at once (within one poll).
    void stop();
    // Waits until the watch in progress has ended by itself.
    void wait();

  private:
    std::jthread thread_;
};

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

// The helper's body with what it leaves to the late-copy watch.
ClipboardHelperOutcome clipboard_capture_helper(const desktop::Desktop& platform,
                                                desktop::WindowHandle target,
                                                bool without_preservation,
                                                std::stop_token stop = {});

// The thread's entry: the helper's outcome, or none when it stopped abnormally.
std::optional<ClipboardHelperOutcome> clipboard_thread_main(const desktop::Desktop& platform,
                                                            desktop::WindowHandle target,
                                                            bool without_preservation,
                                                            std::stop_token stop = {});

// Watches for the target's copy after the capture ended, until the grace
// after the key has passed or `stop` is requested: when the target's
// process takes the clipboard (at a server time no later than the key's,
// where both are known), the saved formats go back, unless the clipboard
// changes again before they can.
void watch_for_late_copy(const desktop::Desktop& platform, LateCopyPending pending,
                         std::stop_token stop);

// Starts the helper thread and joins it; a thread that cannot be started or
// stops abnormally becomes a clipboardUnavailable failure of its own. With
// `late_copy`, an earlier watch ends before the clipboard is saved again
// (a copy still due from it then lands in this capture's wait, which takes
// it as its own), and what this capture leaves pending is watched there.
ClipboardCaptureResult run_clipboard_capture(const desktop::Desktop& platform,
                                             desktop::WindowHandle target,
                                             bool without_preservation, std::stop_token stop = {},
                                             LateCopyWatch* late_copy = nullptr);

}  // namespace velnara::capture
