#pragma once
// What every clipboard user in the capture runtime shares (the clipboard
// helper, replace and copy, the diagnostics): the owners that close the
// clipboard, unlock and free global memory and undo OLE start-up on every
// path, and the builders of failures and warnings with their phase and
// Windows code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "capture/desktop/desktop.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

// GetClipboardFormatName's buffer, in UTF-16 units.
inline constexpr std::int32_t format_name_buffer_units = 128;

// ---- owners of clipboard, memory and OLE resources ----

// An open clipboard, closed when the owner goes; a failure to close is ignored.
class ClipboardOpenGuard {
  public:
    explicit ClipboardOpenGuard(desktop::Clipboard& clipboard) : clipboard_(&clipboard) {}
    ClipboardOpenGuard(ClipboardOpenGuard&& other) noexcept
        : clipboard_(std::exchange(other.clipboard_, nullptr)) {}
    ClipboardOpenGuard& operator=(ClipboardOpenGuard&&) = delete;
    ~ClipboardOpenGuard() { close(); }
    void close();

  private:
    desktop::Clipboard* clipboard_;
};

// A locked global memory block, unlocked when the owner goes.
class GlobalLockGuard {
  public:
    static desktop::Win32Result<GlobalLockGuard> lock(desktop::GlobalMemory& memory,
                                                      desktop::GlobalHandle block);
    GlobalLockGuard(GlobalLockGuard&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          block_(other.block_),
          bytes_(other.bytes_) {}
    GlobalLockGuard& operator=(GlobalLockGuard&&) = delete;
    ~GlobalLockGuard();
    std::byte* bytes() const { return bytes_; }

  private:
    GlobalLockGuard(desktop::GlobalMemory& memory, desktop::GlobalHandle block, std::byte* bytes)
        : memory_(&memory), block_(block), bytes_(bytes) {}
    desktop::GlobalMemory* memory_;
    desktop::GlobalHandle block_;
    std::byte* bytes_;
};

// A block we allocated: freed when the owner goes, unless the clipboard took it.
class OwnedGlobalMemory {
  public:
    OwnedGlobalMemory(desktop::GlobalMemory& memory, desktop::GlobalHandle block)
        : memory_(&memory), block_(block) {}
    OwnedGlobalMemory(OwnedGlobalMemory&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)), block_(std::exchange(other.block_, 0)) {}
    OwnedGlobalMemory& operator=(OwnedGlobalMemory&&) = delete;
    ~OwnedGlobalMemory();
    desktop::GlobalHandle handle() const { return block_; }
    // SetClipboardData accepted the block: from now on it is the system's.
    void hand_over() { block_ = 0; }

  private:
    desktop::GlobalMemory* memory_;
    desktop::GlobalHandle block_;
};

// Why a block could not be prepared: GlobalAlloc's last error (reported as an
// HRESULT) or GlobalLock's (reported raw).
struct StageError {
    desktop::Win32Error code;
    bool at_lock = false;
};

// A new moveable, zeroed block holding `bytes`, unlocked.
[[nodiscard]] std::expected<OwnedGlobalMemory, StageError> stage_global_block(
    desktop::GlobalMemory& memory, std::span<const std::byte> bytes);

// OLE started on this thread, with the clipboard's data object if one was
// taken: the object is released and OLE uninitialised exactly once, when the
// owner goes.
class OleClipboardScope {
  public:
    explicit OleClipboardScope(desktop::OleClipboard& ole) : ole_(&ole) {}
    OleClipboardScope(OleClipboardScope&& other) noexcept
        : ole_(std::exchange(other.ole_, nullptr)), object(std::move(other.object)) {}
    OleClipboardScope& operator=(OleClipboardScope&&) = delete;
    ~OleClipboardScope();

  private:
    desktop::OleClipboard* ole_;

  public:
    desktop::DataObjectPtr object;  // none for an empty clipboard
};

// ---- the shared steps ----

// SetLastError(0), then OpenClipboard(owner); a failure is {phase, HRESULT of the last error}.
[[nodiscard]] std::expected<ClipboardOpenGuard, domain::CaptureDiagnostic> open_clipboard_in_phase(
    desktop::Clipboard& clipboard, domain::ClipboardPhase phase, desktop::WindowHandle owner = 0);
// OleInitialize(NULL); S_OK and S_FALSE succeed, anything else is {oleInitialize, the HRESULT}.
[[nodiscard]] std::expected<OleClipboardScope, domain::CaptureDiagnostic> ole_initialize_in_phase(
    desktop::OleClipboard& ole);
// The clipboard through OLE: its data object, or none for an empty clipboard.
[[nodiscard]] std::expected<OleClipboardScope, domain::CaptureDiagnostic> snapshot_ole_clipboard(
    desktop::OleClipboard& ole, desktop::Clipboard& clipboard);

// A Windows failure as a diagnostic's native code: an HRESULT as it is, a
// last error as the HRESULT it maps to, or a last error raw.
std::string hresult_code(desktop::HResult hr);
std::string hresult_code(desktop::Win32Error e);
std::string raw_code(desktop::Win32Error e);
// The diagnostic naming the phase that failed, with the native code when there is one.
domain::CaptureDiagnostic phase_diagnostic(domain::ClipboardPhase phase,
                                           std::optional<std::string> native_code = std::nullopt);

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

}  // namespace velnara::capture
