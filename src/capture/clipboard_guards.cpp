/*
 * Each step that takes a resource returns either an owner object or a description of the failure,
 * so an early return releases what was already taken. A moved-from owner holds a null pointer,
 * which makes its destructor do nothing. The clipboard and OLE steps report a phase with a native
 * code, while staging a memory block reports a StageError that carries no phase. Such diagnostics
 * feed the builders of failures and warnings, and the retry decision compares the code as text, so
 * its spelling matters.
 */
#include "capture/clipboard_guards.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace velnara::capture {
namespace {

using domain::CaptureDiagnostic;
using domain::ClipboardPhase;
using Reason = domain::SelectionUnavailableReason;

}  // namespace

std::string hresult_code(desktop::HResult hr) {
    return domain::format_native_code(hr.value);
}
// Converts before formatting, so access denied (5) gives the code 0x80070005 here, where raw_code
// keeps the 5.
std::string hresult_code(desktop::Win32Error e) {
    return hresult_code(desktop::hresult_from_win32(e));
}
std::string raw_code(desktop::Win32Error e) {
    return domain::format_native_code(e.code);
}

CaptureDiagnostic phase_diagnostic(ClipboardPhase phase, std::optional<std::string> native_code) {
    return CaptureDiagnostic{phase, std::move(native_code)};
}

// ---- owners ----

void ClipboardOpenGuard::close() {
    // The pointer is cleared before the call, so the destructor does not close a second time after
    // an explicit close().
    if (clipboard_)
        (void)std::exchange(clipboard_, nullptr)->close_clipboard();
}

desktop::Win32Result<GlobalLockGuard> GlobalLockGuard::lock(desktop::GlobalMemory& memory,
                                                            desktop::GlobalHandle block) {
    auto bytes = memory.global_lock(block);
    if (!bytes)
        return std::unexpected(bytes.error());
    // A null address without an error still becomes a failure, with code 0, so a guard from here
    // never starts with null bytes.
    if (!*bytes)
        return std::unexpected(desktop::Win32Error{0});
    return GlobalLockGuard(memory, block, *bytes);
}

GlobalLockGuard::~GlobalLockGuard() {
    if (memory_)
        (void)memory_->global_unlock(block_);
}

OwnedGlobalMemory::~OwnedGlobalMemory() {
    // The handle is 0 after hand_over(), and a block the system now owns must not be freed here.
    if (memory_ && block_ != 0)
        (void)memory_->global_free(block_);
}

std::expected<OwnedGlobalMemory, StageError> stage_global_block(desktop::GlobalMemory& memory,
                                                                std::span<const std::byte> bytes) {
    auto handle = memory.global_alloc(
        desktop::global_alloc_flags::moveable | desktop::global_alloc_flags::zero_init,
        bytes.size());
    if (!handle)
        return std::unexpected(StageError{handle.error(), false});
    if (*handle == 0)
        return std::unexpected(StageError{desktop::Win32Error{0}, false});
    // Owned before the lock is tried, so a failed lock frees the block. The lock is declared later
    // and therefore destroyed first: the block is unlocked before the caller receives it.
    OwnedGlobalMemory block(memory, *handle);
    auto lock = GlobalLockGuard::lock(memory, *handle);
    if (!lock)
        return std::unexpected(StageError{lock.error(), true});
    if (!bytes.empty())
        std::memcpy(lock->bytes(), bytes.data(), bytes.size());
    return block;
}

OleClipboardScope::~OleClipboardScope() {
    // Released by hand because members are destroyed only after this body, which would be after
    // OLE has been uninitialised.
    object.reset();
    if (ole_)
        ole_->ole_uninitialize();
}

// ---- shared steps ----

std::expected<ClipboardOpenGuard, CaptureDiagnostic> open_clipboard_in_phase(
    desktop::Clipboard& clipboard, ClipboardPhase phase, desktop::WindowHandle owner) {
    auto opened = clipboard.open_clipboard(owner);
    if (!opened)
        return std::unexpected(phase_diagnostic(phase, hresult_code(opened.error())));
    return ClipboardOpenGuard(clipboard);
}

std::expected<OleClipboardScope, CaptureDiagnostic> ole_initialize_in_phase(
    desktop::OleClipboard& ole) {
    const desktop::HResult hr = ole.ole_initialize();
    if (hr.failed())
        return std::unexpected(phase_diagnostic(ClipboardPhase::OleInitialize, hresult_code(hr)));
    return OleClipboardScope(ole);
}

std::expected<OleClipboardScope, CaptureDiagnostic> snapshot_ole_clipboard(
    desktop::OleClipboard& ole, desktop::Clipboard& clipboard) {
    auto scope = ole_initialize_in_phase(ole);
    if (!scope)
        return std::unexpected(std::move(scope.error()));
    auto count = clipboard.count_clipboard_formats();
    // A count of zero can mean empty or failed; only a nonzero error code makes it a failure, and
    // error 0 falls through as an empty clipboard.
    if (!count && count.error().code != 0) {
        return std::unexpected(phase_diagnostic(ClipboardPhase::Snapshot, raw_code(count.error())));
    }
    if (!count || *count <= 0)
        return std::move(*scope);  // an empty clipboard
    auto object = ole.ole_get_clipboard();
    if (!object)
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::Snapshot, hresult_code(object.error())));
    if (!*object)
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::Snapshot, hresult_code(desktop::HResult{0})));
    scope->object = std::move(*object);
    return std::move(*scope);
}

domain::SelectionUnavailable make_capture_failure(CaptureDiagnostic diagnostic, Reason reason,
                                                  std::string_view message) {
    return domain::SelectionUnavailable{reason, std::string(message), std::move(diagnostic)};
}

domain::CaptureWarning make_restore_warning(CaptureDiagnostic diagnostic) {
    // The text is built before the diagnostic is moved into the warning, since it reads the phase
    // and code from it.
    std::string message = "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [";
    message += json::enum_name(diagnostic.phase);
    if (diagnostic.native_code)
        message += " (" + *diagnostic.native_code + ")";
    message += "]。";
    return domain::CaptureWarning{domain::CaptureWarningCode::ClipboardNotPreserved,
                                  std::move(message), std::move(diagnostic)};
}

std::optional<std::chrono::milliseconds> clipboard_retry_delay(const CaptureDiagnostic& failure,
                                                               std::size_t attempt) {
    // Access denied (5) and busy (170, hex AA) appear both as HRESULTs and raw, because callers
    // may format a last error either way.
    static constexpr std::array<std::string_view, 5> retried{
        "0x800401D0", "0x80070005", "0x00000005", "0x800700AA", "0x000000AA"};
    // Attempt 0 waits 20 ms and attempt 8 waits 200 ms; attempt 9 gets none. All nine pauses add
    // up to 1200 ms.
    static constexpr std::array<int, 9> pauses_ms{20, 40, 80, 120, 160, 180, 200, 200, 200};
    if (failure.phase != ClipboardPhase::Restore || !failure.native_code)
        return std::nullopt;
    if (std::ranges::find(retried, *failure.native_code) == retried.end())
        return std::nullopt;
    if (attempt >= pauses_ms.size())
        return std::nullopt;
    return std::chrono::milliseconds(pauses_ms[attempt]);
}

}  // namespace velnara::capture
