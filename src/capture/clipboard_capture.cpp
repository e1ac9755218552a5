#include "capture/clipboard_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "capture/capture_failures.hpp"
#include "capture/clipboard_snapshot.hpp"
#include "capture/key_sender.hpp"
#include "json/read.hpp"
#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

using domain::CaptureDiagnostic;
using domain::ClipboardPhase;
using Reason = domain::SelectionUnavailableReason;
namespace fmt = desktop::clipboard_format;

// What will be put back: the saved formats, the OLE clipboard's data object
// (with OLE started on this thread), or nothing.
using ClipboardSnapshot =
    std::variant<std::monostate, std::vector<SavedClipboardFormat>, OleClipboardScope>;

// ---- waiting for the copied text ----

struct ClipboardText {
    std::string text;
    bool cut = false;  // the block held more than we read
};

// One read of the copied text: at most 100,002 units, up to the first NUL.
std::expected<ClipboardText, CaptureDiagnostic> read_copied_text(desktop::Clipboard& clipboard,
                                                                 desktop::GlobalMemory& memory) {
    auto open = open_clipboard_in_phase(clipboard, ClipboardPhase::ReadOpen);
    if (!open)
        return std::unexpected(std::move(open.error()));
    auto handle = clipboard.get_clipboard_data(fmt::unicode_text);
    if (!handle)
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::ReadText, hresult_code(handle.error())));
    if (*handle == 0)
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::ReadText, hresult_code(desktop::HResult{0})));
    auto size = memory.global_size(*handle);
    if (!size)
        return std::unexpected(phase_diagnostic(ClipboardPhase::ReadText, raw_code(size.error())));
    if (*size < 2)
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::ReadText, raw_code(desktop::Win32Error{0})));
    auto lock = GlobalLockGuard::lock(memory, *handle);
    if (!lock)
        return std::unexpected(phase_diagnostic(ClipboardPhase::ReadText, raw_code(lock.error())));

    const std::size_t block_units = *size / 2;
    const std::size_t limit = std::min(block_units, max_copied_text_units);
    const auto unit_at = [&](std::size_t i) {
        char16_t u = 0;
        std::memcpy(&u, lock->bytes() + i * 2, 2);
        return u;
    };
    std::u16string units;
    units.reserve(limit);
    bool terminated = false;
    for (std::size_t i = 0; i < limit; ++i) {
        const char16_t u = unit_at(i);
        if (u == 0) {
            terminated = true;
            break;
        }
        units.push_back(u);
    }
    // Without a NUL within the limit the text goes on past it, unless the
    // block ends there or its next unit is the NUL.
    const bool cut = !terminated && block_units > limit && unit_at(limit) != 0;
    return ClipboardText{platform::utf16_to_utf8(units), cut};
}

struct CopiedText {
    ClipboardText text;
    std::uint32_t sequence = 0;
};

domain::SelectionUnavailable copy_timed_out_failure() {
    return make_capture_failure(phase_diagnostic(ClipboardPhase::WaitForUpdate), Reason::TimedOut,
                                copy_timed_out_message);
}

std::expected<CopiedText, domain::SelectionUnavailable> wait_for_copied_text(
    const desktop::Desktop& platform, std::uint32_t start_sequence, std::stop_token stop) {
    platform::Clock& clock = *platform.clock;
    desktop::Clipboard& clipboard = *platform.clipboard;
    struct Candidate {
        ClipboardText text;
        std::uint32_t sequence = 0;
        std::chrono::steady_clock::time_point read_at;
    };
    std::optional<Candidate> candidate;
    std::optional<CaptureDiagnostic> last_read_error;
    bool read_made = false;
    const auto deadline = clock.steady_now() + copy_wait_deadline;
    const auto accept = [](Candidate& c) { return CopiedText{std::move(c.text), c.sequence}; };

    std::uint32_t sequence = start_sequence;
    for (;;) {
        clock.sleep_for(copy_poll_interval);
        // Nobody waits for the text any more.
        if (stop.stop_requested())
            return std::unexpected(copy_timed_out_failure());
        const auto now = clock.steady_now();
        sequence = clipboard.get_clipboard_sequence_number();
        if (now >= deadline)
            break;
        if (candidate && candidate->sequence == sequence &&
            now - candidate->read_at >= copy_settle_time) {
            return accept(*candidate);
        }
        // Nothing is opened until the application has touched the clipboard.
        if (!read_made && sequence == start_sequence)
            continue;
        read_made = true;
        auto read = read_copied_text(clipboard, *platform.memory);
        if (!read) {
            last_read_error = std::move(read.error());
            continue;
        }
        last_read_error.reset();
        if (candidate && candidate->sequence == sequence && candidate->text.text == read->text &&
            candidate->text.cut == read->cut) {
            continue;  // the same text again: it keeps settling from its first read
        }
        candidate = Candidate{std::move(*read), sequence, clock.steady_now()};
    }
    // At the deadline an unchanged candidate is taken even if it has not settled.
    if (candidate && candidate->sequence == sequence)
        return accept(*candidate);
    if (last_read_error) {
        return std::unexpected(make_capture_failure(std::move(*last_read_error),
                                                    Reason::ClipboardUnavailable,
                                                    copied_text_unreadable_message));
    }
    return std::unexpected(copy_timed_out_failure());
}

// ---- restoring ----

std::expected<void, CaptureDiagnostic> restore_data_object(const desktop::Desktop& platform,
                                                           const OleClipboardScope& ole) {
    if (ole.object) {
        if (const desktop::HResult hr = platform.ole->ole_set_clipboard(ole.object); hr.failed()) {
            return std::unexpected(phase_diagnostic(ClipboardPhase::Restore, hresult_code(hr)));
        }
        if (const desktop::HResult hr = platform.ole->ole_flush_clipboard(); hr.failed()) {
            return std::unexpected(phase_diagnostic(ClipboardPhase::Restore, hresult_code(hr)));
        }
        return {};
    }
    // The clipboard was empty: empty it again.
    auto open = open_clipboard_in_phase(*platform.clipboard, ClipboardPhase::Restore);
    if (!open)
        return std::unexpected(std::move(open.error()));
    if (auto emptied = platform.clipboard->empty_clipboard(); !emptied) {
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::Restore, hresult_code(emptied.error())));
    }
    return {};
}

domain::CaptureWarning clipboard_changed_warning() {
    return domain::CaptureWarning{
        domain::CaptureWarningCode::ClipboardNotPreserved,
        "检测到剪贴板已被其他操作更新；为避免覆盖新内容，未恢复捕获前的剪贴板。 [restore]",
        phase_diagnostic(ClipboardPhase::Restore)};
}

// Puts the snapshot back unless someone else has changed the clipboard since
// `expected_sequence`; the warning says what could not be done.
std::optional<domain::CaptureWarning> restore_snapshot(const desktop::Desktop& platform,
                                                       const ClipboardSnapshot& snapshot,
                                                       std::uint32_t expected_sequence) {
    if (std::holds_alternative<std::monostate>(snapshot))
        return std::nullopt;
    desktop::Clipboard& clipboard = *platform.clipboard;
    for (std::size_t attempt = 0;; ++attempt) {
        if (clipboard.get_clipboard_sequence_number() != expected_sequence)
            return clipboard_changed_warning();
        std::expected<void, CaptureDiagnostic> restored;
        if (const auto* formats = std::get_if<std::vector<SavedClipboardFormat>>(&snapshot)) {
            restored = restore_formats(platform, *formats);
        } else {
            restored = restore_data_object(platform, std::get<OleClipboardScope>(snapshot));
        }
        if (restored)
            return std::nullopt;
        // A failed attempt may have emptied the clipboard itself; only a change
        // after our own attempt is someone else's.
        expected_sequence = clipboard.get_clipboard_sequence_number();
        const auto pause = clipboard_retry_delay(restored.error(), attempt);
        if (!pause)
            return make_restore_warning(std::move(restored.error()));
        platform.clock->sleep_for(*pause);
    }
}

}  // namespace

// ---- the helper ----

ClipboardCaptureResult clipboard_capture_worker(const desktop::Desktop& platform,
                                                desktop::WindowHandle target,
                                                bool without_preservation, std::stop_token stop) {
    return clipboard_capture_helper(platform, target, without_preservation, std::move(stop)).result;
}

ClipboardHelperOutcome clipboard_capture_helper(const desktop::Desktop& platform,
                                                desktop::WindowHandle target,
                                                bool without_preservation, std::stop_token stop) {
    desktop::Windows& windows = *platform.windows;
    desktop::Clipboard& clipboard = *platform.clipboard;

    if (target == 0 || windows.get_foreground_window() != target) {
        return {std::unexpected(clipboard_stale_target_failure()), std::nullopt};
    }

    // Save the clipboard before any key is sent, or refuse.
    ClipboardSnapshot snapshot;
    std::optional<domain::CaptureWarning> snapshot_warning;
    FormatSnapshot formats = snapshot_clipboard_formats(clipboard, *platform.memory);
    if (formats.usable) {
        snapshot = std::move(formats.saved);
    } else if (!without_preservation) {
        CaptureDiagnostic refused =
            formats.error ? std::move(*formats.error) : phase_diagnostic(ClipboardPhase::Snapshot);
        return {std::unexpected(make_capture_failure(
                    std::move(refused), Reason::ClipboardUnavailable, clipboard_refusal_message)),
                std::nullopt};
    } else if (auto ole = snapshot_ole_clipboard(*platform.ole, clipboard)) {
        snapshot.emplace<OleClipboardScope>(std::move(*ole));
    } else {
        snapshot_warning = make_restore_warning(formats.error ? std::move(*formats.error)
                                                              : std::move(ole.error()));
    }

    if (windows.get_foreground_window() != target)
        return {std::unexpected(clipboard_stale_target_failure()), std::nullopt};
    // A snapshot that outlasted the caller's wait: no key goes out.
    if (stop.stop_requested())
        return {std::unexpected(copy_timed_out_failure()), std::nullopt};

    const std::uint32_t start_sequence = clipboard.get_clipboard_sequence_number();
    const auto keys_sent_at = platform.clock->steady_now();
    bool keys_sent = false;
    desktop::ServerTime keys_time = 0;
    std::expected<CopiedText, domain::SelectionUnavailable> read;
    {
        KeySender keys(*platform.keyboard, *platform.clock);
        if (auto sent = keys.send(copy_key_text, key_event_pause); !sent) {
            read = std::unexpected(make_capture_failure(
                phase_diagnostic(ClipboardPhase::InputInjection, hresult_code(sent.error())),
                Reason::AccessDenied, copy_keys_not_sent_message));
        } else {
            keys_sent = true;
            keys_time = platform.keyboard->server_time();
            read = wait_for_copied_text(platform, start_sequence, stop);
        }
        keys.release_held_keys();
    }
    const std::uint32_t expected_sequence =
        read ? read->sequence : clipboard.get_clipboard_sequence_number();

    // Unchanged since before the key: the user's clipboard is still there,
    // though the application may yet copy what the key asked for.
    std::optional<domain::CaptureWarning> restore_warning;
    std::optional<LateCopyPending> late_copy;
    if (expected_sequence != start_sequence) {
        restore_warning = restore_snapshot(platform, snapshot, expected_sequence);
    } else if (auto* saved = std::get_if<std::vector<SavedClipboardFormat>>(&snapshot);
               saved && keys_sent) {
        // A data object lives in this thread's OLE and cannot be watched over from another.
        if (const desktop::ProcessId copier = windows.get_window_owner_process_id(target);
            copier != 0) {
            late_copy =
                LateCopyPending{std::move(*saved), start_sequence, copier, keys_sent_at, keys_time};
        }
    }
    snapshot = std::monostate{};  // the data object and OLE go now

    if (!read)
        return {std::unexpected(std::move(read.error())), std::move(late_copy)};
    // A text longer than we read is never handed on cut short.
    if (read->text.cut)
        return {std::unexpected(selection_too_long_failure()), std::move(late_copy)};
    return {ClipboardCaptureText{std::move(read->text.text), restore_warning
                                                                 ? std::move(restore_warning)
                                                                 : std::move(snapshot_warning)},
            std::move(late_copy)};
}

std::optional<ClipboardHelperOutcome> clipboard_thread_main(const desktop::Desktop& platform,
                                                            desktop::WindowHandle target,
                                                            bool without_preservation,
                                                            std::stop_token stop) {
    try {
        return clipboard_capture_helper(platform, target, without_preservation, std::move(stop));
    } catch (...) {
        // Every resource has been given back on the way out; the worker reports the stop.
        return std::nullopt;
    }
}

// ---- the late copy ----

void watch_for_late_copy(const desktop::Desktop& platform, LateCopyPending pending,
                         std::stop_token stop) {
    platform::Clock& clock = *platform.clock;
    desktop::Clipboard& clipboard = *platform.clipboard;
    const auto deadline = pending.keys_sent_at + late_copy_grace;
    std::uint32_t seen = pending.sequence;
    std::optional<std::chrono::steady_clock::time_point> changed_at;
    // The first change, once it has settled (an application may write in steps).
    for (;;) {
        clock.sleep_for(copy_poll_interval);
        if (stop.stop_requested())
            return;
        const auto now = clock.steady_now();
        // A clipboard that keeps changing past the grace is nobody's answer to our key.
        if (now >= deadline + copy_settle_time)
            return;
        if (const std::uint32_t sequence = clipboard.get_clipboard_sequence_number();
            sequence != seen) {
            seen = sequence;
            changed_at = now;
            continue;
        }
        if (changed_at && now - *changed_at >= copy_settle_time)
            break;
        if (!changed_at && now >= deadline)
            return;
    }
    // Only the application the key went to answers it; anyone else's copy is the user's.
    const desktop::ClipboardOwner owner = clipboard.get_clipboard_owner();
    if (owner.window == 0 ||
        platform.windows->get_window_owner_process_id(owner.window) != pending.copier)
        return;
    // So is the application's own copy taken with a time after the key: the
    // user copied there (toolkits stamp a copy with the event that caused it,
    // and our key's copy with our key's time, however late it comes). When
    // either time is unknown, the application's copy is taken as the answer.
    if (owner.since != 0 && pending.keys_time != 0 &&
        !desktop::server_time_not_after(owner.since, pending.keys_time))
        return;
    // Nobody waits for a warning any more: what could not be put back stays as it is.
    (void)restore_snapshot(platform, ClipboardSnapshot{std::move(pending.saved)}, seen);
}

void LateCopyWatch::start(const desktop::Desktop& platform, LateCopyPending pending) {
    stop();
    auto thread = platform.threads->start_thread(
        late_copy_thread_name,
        [platform, pending = std::move(pending)](std::stop_token stop) mutable {
            try {
                watch_for_late_copy(platform, std::move(pending), std::move(stop));
            } catch (...) {
                // Nothing to answer: the watch simply ends.
            }
        });
    if (thread)
        thread_ = std::move(*thread);
}

void LateCopyWatch::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void LateCopyWatch::wait() {
    if (thread_.joinable())
        thread_.join();
}

ClipboardCaptureResult run_clipboard_capture(const desktop::Desktop& platform,
                                             desktop::WindowHandle target,
                                             bool without_preservation, std::stop_token stop,
                                             LateCopyWatch* late_copy) {
    if (late_copy)
        late_copy->stop();
    auto result = std::make_shared<std::optional<ClipboardHelperOutcome>>();
    auto thread = platform.threads->start_thread(
        clipboard_capture_thread_name,
        [platform, target, without_preservation, result, stop](std::stop_token) {
            *result = clipboard_thread_main(platform, target, without_preservation, stop);
        });
    if (!thread) {
        std::optional<std::string> code;
        if (thread.error().code != 0)
            code = raw_code(thread.error());
        return std::unexpected(make_capture_failure(
            phase_diagnostic(ClipboardPhase::HelperStartup, std::move(code)),
            Reason::ClipboardUnavailable, clipboard_helper_not_started_message));
    }
    thread->join();
    if (!*result) {
        return std::unexpected(make_capture_failure(phase_diagnostic(ClipboardPhase::HelperPanic),
                                                    Reason::ClipboardUnavailable,
                                                    clipboard_helper_stopped_message));
    }
    if (late_copy && (*result)->late_copy)
        late_copy->start(platform, std::move(*(*result)->late_copy));
    return std::move((*result)->result);
}

}  // namespace velnara::capture
