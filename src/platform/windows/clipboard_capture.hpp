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
// Here too are the pieces the other clipboard users share: the owners that
// close the clipboard, unlock and free global memory and undo OLE start-up on
// every path, and the builders of failures and warnings with their phase and
// Windows code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/capture_records.hpp"
#include "platform/os/platform.hpp"

namespace velnara::capture {

inline constexpr const char* clipboard_capture_thread_name = "velnara-clipboard-capture";

inline constexpr std::size_t max_snapshot_formats = 64;
inline constexpr std::size_t max_snapshot_bytes = 134'217'728;  // 128 MiB over all formats
inline constexpr std::int32_t format_name_buffer_units = 128;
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

// ---- owners of clipboard, memory and OLE resources ----

// An open clipboard, closed when the owner goes; a failure to close is ignored.
class ClipboardOpenGuard {
  public:
    explicit ClipboardOpenGuard(os::Clipboard& clipboard) : clipboard_(&clipboard) {}
    ClipboardOpenGuard(ClipboardOpenGuard&& other) noexcept
        : clipboard_(std::exchange(other.clipboard_, nullptr)) {}
    ClipboardOpenGuard& operator=(ClipboardOpenGuard&&) = delete;
    ~ClipboardOpenGuard() { close(); }
    void close();

  private:
    os::Clipboard* clipboard_;
};

// A locked global memory block, unlocked when the owner goes.
class GlobalLockGuard {
  public:
    static os::Win32Result<GlobalLockGuard> lock(os::GlobalMemory& memory, os::GlobalHandle block);
    GlobalLockGuard(GlobalLockGuard&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          block_(other.block_),
          bytes_(other.bytes_) {}
    GlobalLockGuard& operator=(GlobalLockGuard&&) = delete;
    ~GlobalLockGuard();
    std::byte* bytes() const { return bytes_; }

  private:
    GlobalLockGuard(os::GlobalMemory& memory, os::GlobalHandle block, std::byte* bytes)
        : memory_(&memory), block_(block), bytes_(bytes) {}
    os::GlobalMemory* memory_;
    os::GlobalHandle block_;
    std::byte* bytes_;
};

// A block we allocated: freed when the owner goes, unless the clipboard took it.
class OwnedGlobalMemory {
  public:
    OwnedGlobalMemory(os::GlobalMemory& memory, os::GlobalHandle block)
        : memory_(&memory), block_(block) {}
    OwnedGlobalMemory(OwnedGlobalMemory&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)), block_(std::exchange(other.block_, 0)) {}
    OwnedGlobalMemory& operator=(OwnedGlobalMemory&&) = delete;
    ~OwnedGlobalMemory();
    os::GlobalHandle handle() const { return block_; }
    // SetClipboardData accepted the block: from now on it is the system's.
    void hand_over() { block_ = 0; }

  private:
    os::GlobalMemory* memory_;
    os::GlobalHandle block_;
};

// Why a block could not be prepared: GlobalAlloc's last error (reported as an
// HRESULT) or GlobalLock's (reported raw).
struct StageError {
    os::Win32Error code;
    bool at_lock = false;
};

// A new moveable, zeroed block holding `bytes`, unlocked.
std::expected<OwnedGlobalMemory, StageError> stage_global_block(os::GlobalMemory& memory,
                                                                std::span<const std::byte> bytes);

// OLE started on this thread, with the clipboard's data object if one was
// taken: the object is released and OLE uninitialised exactly once, when the
// owner goes.
class OleClipboardScope {
  public:
    explicit OleClipboardScope(os::OleClipboard& ole) : ole_(&ole) {}
    OleClipboardScope(OleClipboardScope&& other) noexcept
        : ole_(std::exchange(other.ole_, nullptr)), object(std::move(other.object)) {}
    OleClipboardScope& operator=(OleClipboardScope&&) = delete;
    ~OleClipboardScope();

  private:
    os::OleClipboard* ole_;

  public:
    os::DataObjectPtr object;  // none for an empty clipboard
};

// ---- the shared steps ----

// SetLastError(0), then OpenClipboard(owner); a failure is {phase, HRESULT of the last error}.
std::expected<ClipboardOpenGuard, domain::CaptureDiagnostic> open_clipboard_in_phase(
    os::Clipboard& clipboard, domain::ClipboardPhase phase, os::WindowHandle owner = 0);
// OleInitialize(NULL); S_OK and S_FALSE succeed, anything else is {oleInitialize, the HRESULT}.
std::expected<OleClipboardScope, domain::CaptureDiagnostic> ole_initialize_in_phase(
    os::OleClipboard& ole);
// The clipboard through OLE: its data object, or none for an empty clipboard.
std::expected<OleClipboardScope, domain::CaptureDiagnostic> snapshot_ole_clipboard(
    os::OleClipboard& ole, os::Clipboard& clipboard);

// A failure with the given reason and message, carrying the diagnostic.
domain::SelectionUnavailable make_capture_failure(domain::CaptureDiagnostic diagnostic,
                                                  domain::SelectionUnavailableReason reason,
                                                  std::string_view message);
// The clipboardNotPreserved warning naming the phase (and code) that failed.
domain::CaptureWarning make_restore_warning(domain::CaptureDiagnostic diagnostic);
// The pause before the next restore attempt after `failure` of attempt
// `attempt` (from 0), or none to give up: only a restore refused with one of
// the "clipboard busy" or "access denied" codes is retried, at most 9 times.
std::optional<std::chrono::milliseconds> clipboard_retry_delay(
    const domain::CaptureDiagnostic& failure, std::size_t attempt);

// ---- the helper ----

// The helper's body, run on its own thread: `target` is the window that was
// in the foreground when the capture began (0 for none).
ClipboardCaptureResult clipboard_capture_worker(const os::Platform& platform,
                                                os::WindowHandle target, bool without_preservation);

// The thread's entry: the helper's result, or none when it stopped abnormally.
std::optional<ClipboardCaptureResult> clipboard_thread_main(const os::Platform& platform,
                                                            os::WindowHandle target,
                                                            bool without_preservation);

// Starts the helper thread and joins it; a thread that cannot be started or
// stops abnormally becomes a clipboardUnavailable failure of its own.
ClipboardCaptureResult run_clipboard_capture(const os::Platform& platform, os::WindowHandle target,
                                             bool without_preservation);

}  // namespace velnara::capture
