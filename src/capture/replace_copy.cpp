#include "capture/replace_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_failures.hpp"
#include "capture/clipboard_guards.hpp"
#include "capture/clipboard_snapshot.hpp"
#include "capture/key_sender.hpp"
#include "capture/keyless_applications.hpp"
#include "platform/utf16.hpp"

namespace velnara::capture {
namespace {

using domain::SelectionUnavailable;
namespace fmt = desktop::clipboard_format;

using Step = std::expected<void, SelectionUnavailable>;

SelectionUnavailable unrestorable_formats_failure() {
    return SelectionUnavailable{domain::SelectionUnavailableReason::ClipboardUnavailable,
                                "The clipboard contains formats that cannot be restored safely.",
                                std::nullopt};
}

std::vector<std::byte> unicode_text_bytes(std::u16string_view text) {
    std::vector<std::byte> bytes((text.size() + 1) * 2);  // the terminating zero stays zero
    if (!text.empty())
        std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

// OpenClipboard with the thread's active window (or the desktop window) as
// owner; another program may hold it for a moment, so a few tries.
std::optional<ClipboardOpenGuard> open_clipboard_with_retries(const desktop::Desktop& platform) {
    desktop::WindowHandle owner = platform.windows->get_active_window();
    if (owner == 0)
        owner = platform.windows->get_desktop_window();
    for (int attempt = 0; attempt < clipboard_open_attempts; ++attempt) {
        if (attempt > 0)
            platform.clock->sleep_for(clipboard_open_retry_pause);
        if (platform.clipboard->open_clipboard(owner))
            return ClipboardOpenGuard(*platform.clipboard);
    }
    return std::nullopt;
}

// Only plain text and the formats that travel with it can be given back
// after the paste; anything else would be lost.
bool only_restorable_formats(desktop::Clipboard& clipboard) {
    static constexpr std::array standard{fmt::text, fmt::oem_text, fmt::unicode_text, fmt::locale};
    static constexpr std::array<std::u16string_view, 3> registered{
        u"System.String", u"Ole Private Data", u"DataObject"};
    desktop::ClipboardFormat format = 0;
    for (;;) {
        auto next = clipboard.enum_clipboard_formats(format);
        // An enumeration that breaks off leaves formats unseen: not safe either.
        if (!next)
            return next.error().code == 0;
        if (*next == 0)
            return true;
        format = *next;
        if (std::ranges::find(standard, format) != standard.end())
            continue;
        if (format >= fmt::first_registered && format <= fmt::last_registered &&
            std::ranges::find(registered, clipboard.get_clipboard_format_name(
                                              format, format_name_buffer_units)) !=
                registered.end()) {
            continue;
        }
        return false;
    }
}

// The clipboard's whole Unicode text, up to its terminating zero.
std::optional<std::u16string> read_unicode_text(desktop::Clipboard& clipboard,
                                                desktop::GlobalMemory& memory) {
    auto handle = clipboard.get_clipboard_data(fmt::unicode_text);
    if (!handle || *handle == 0)
        return std::nullopt;
    auto size = memory.global_size(*handle);
    if (!size)
        return std::nullopt;
    auto lock = GlobalLockGuard::lock(memory, *handle);
    if (!lock)
        return std::nullopt;
    std::u16string text(*size / 2, u'\0');
    if (!text.empty())
        std::memcpy(text.data(), lock->bytes(), text.size() * 2);
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

// EmptyClipboard, then the text as CF_UNICODETEXT; the clipboard is open.
Step write_unicode_text(const desktop::Desktop& platform, std::u16string_view text) {
    auto block = stage_global_block(*platform.memory, unicode_text_bytes(text));
    if (!block)
        return std::unexpected(clipboard_unavailable_failure());
    if (!platform.clipboard->empty_clipboard())
        return std::unexpected(clipboard_unavailable_failure());
    auto set = platform.clipboard->set_clipboard_data(fmt::unicode_text, block->handle());
    if (!set || *set == 0)
        return std::unexpected(clipboard_unavailable_failure());
    block->hand_over();
    return {};
}

// The remembered selection still holds what was captured. Without an element
// (an IAccessible2 capture) nothing can be checked, so it counts as changed.
bool selection_unchanged(const CaptureTarget& target) {
    if (!target.element)
        return false;
    auto password = target.element->get_current_is_password();
    if (!password || *password)
        return false;
    if (!target.range)
        return true;  // a clipboard capture: there is no range to compare
    // Every range the captured text was joined from, joined as it was.
    std::string joined;
    const auto append = [&](const desktop::UiaTextRangePtr& range) {
        auto text = range->get_text(max_range_text_length);
        // A read that fills the limit may be cut short, and a cut text proves nothing.
        if (!text || text->size() >= static_cast<std::size_t>(max_range_text_length))
            return false;
        if (range != target.range)
            joined += '\n';
        joined += platform::utf16_to_utf8(*text);
        return true;
    };
    if (!append(target.range))
        return false;
    for (const desktop::UiaTextRangePtr& range : target.further_ranges) {
        if (!range || !append(range))
            return false;
    }
    return joined == target.text;
}

enum class PasteRead : std::uint8_t { Served, NotServed, ClipboardTaken };

// Waits until the application has been served what we put on the clipboard
// (and has asked for nothing more for a grace), or the bound passes without
// a request, or another program takes the clipboard.
PasteRead wait_for_paste_read(const desktop::Desktop& platform, desktop::ProcessId reader,
                              std::uint32_t written_sequence) {
    platform::Clock& clock = *platform.clock;
    desktop::Clipboard& clipboard = *platform.clipboard;
    const auto start = clock.steady_now();
    std::uint32_t seen = 0;
    std::optional<std::chrono::steady_clock::time_point> last_read;
    for (;;) {
        const auto now = clock.steady_now();
        if (const std::uint32_t reads = clipboard.get_clipboard_reads(reader); reads != seen) {
            seen = reads;
            last_read = now;
        }
        if (clipboard.get_clipboard_sequence_number() != written_sequence)
            return seen > 0 ? PasteRead::Served : PasteRead::ClipboardTaken;
        // An application that keeps asking is not waited for past the bound's end.
        if (last_read && (now - *last_read >= paste_read_grace ||
                          now - start >= paste_read_bound + paste_read_grace)) {
            return PasteRead::Served;
        }
        if (!last_read && now - start >= paste_read_bound)
            return PasteRead::NotServed;
        clock.sleep_for(paste_read_poll);
    }
}

// How a paste ended when nothing failed.
enum class PasteEnd : std::uint8_t { Pasted, AnswerLeftCopied };

// Puts the answer on the clipboard, pastes it into the target and gives the
// clipboard back what it held once the application has read the answer. An
// application that never asked leaves the answer on the clipboard: copied.
// Any failure makes the caller copy instead.
std::expected<PasteEnd, SelectionUnavailable> paste_over(const desktop::Desktop& platform,
                                                         const CaptureTarget& target,
                                                         std::u16string_view answer) {
    desktop::Clipboard& clipboard = *platform.clipboard;
    desktop::Windows& windows = *platform.windows;

    // Every format is saved, as for a capture through the clipboard; only a
    // clipboard that cannot be saved whole falls back to the text alone,
    // where any other format makes the paste unsafe.
    FormatSnapshot snapshot;
    std::optional<std::u16string> backup;
    {
        auto open = open_clipboard_with_retries(platform);
        if (!open)
            return std::unexpected(clipboard_unavailable_failure());
        snapshot = snapshot_open_clipboard(clipboard, *platform.memory);
        if (!snapshot.usable) {
            if (!only_restorable_formats(clipboard))
                return std::unexpected(unrestorable_formats_failure());
            if (auto available = clipboard.is_clipboard_format_available(fmt::unicode_text);
                available && *available) {
                backup = read_unicode_text(clipboard, *platform.memory);
                if (!backup)
                    return std::unexpected(clipboard_unavailable_failure());
            }
        }
        if (auto written = write_unicode_text(platform, answer); !written)
            return std::unexpected(std::move(written.error()));
    }
    // What the clipboard holds from our own write; a later change is someone else's.
    const std::uint32_t written_sequence = clipboard.get_clipboard_sequence_number();

    (void)windows.set_foreground_window(target.window);
    if (target.element && target.range) {
        if (!target.element->set_focus())
            return std::unexpected(access_denied_failure());
        if (!target.range->select())
            return std::unexpected(access_denied_failure());
    }
    platform.clock->sleep_for(pause_before_paste);

    // The keys go to whatever window is in front: send them only to the target.
    const desktop::WindowHandle front = windows.get_foreground_window();
    if (front == 0 || windows.get_ancestor_root(front) != target.window) {
        return std::unexpected(access_denied_failure());
    }
    Step keys_sent;
    {
        KeySender keys(*platform.keyboard, *platform.clock);
        if (!keys.send(paste_key_text, key_event_pause))
            keys_sent = std::unexpected(access_denied_failure());
        keys.release_held_keys();
    }
    // Keys that did not go out paste nothing: the clipboard is given back at once.
    if (keys_sent) {
        const desktop::ProcessId reader =
            windows.get_window_thread_process_id(target.window).process_id;
        switch (wait_for_paste_read(platform, reader, written_sequence)) {
            case PasteRead::Served:
                break;
            case PasteRead::NotServed:
                return PasteEnd::AnswerLeftCopied;
            case PasteRead::ClipboardTaken:
                return std::unexpected(clipboard_unavailable_failure());
        }
    }

    const auto pasted = [&]() -> std::expected<PasteEnd, SelectionUnavailable> {
        if (!keys_sent)
            return std::unexpected(std::move(keys_sent.error()));
        return PasteEnd::Pasted;
    };
    if (snapshot.usable) {
        // Another program's content put there since our write is left alone.
        if (clipboard.get_clipboard_sequence_number() != written_sequence)
            return pasted();
        if (!restore_formats(platform, snapshot.saved))
            return std::unexpected(clipboard_unavailable_failure());
        return pasted();
    }
    auto open = open_clipboard_with_retries(platform);
    if (!open)
        return std::unexpected(clipboard_unavailable_failure());
    // Another program's content put there since our write is left alone.
    if (clipboard.get_clipboard_sequence_number() == written_sequence) {
        if (backup) {
            if (auto restored = write_unicode_text(platform, *backup); !restored)
                return std::unexpected(std::move(restored.error()));
        } else if (!clipboard.empty_clipboard()) {
            return std::unexpected(clipboard_unavailable_failure());
        }
    }
    open->close();
    return pasted();
}

}  // namespace

CopyReply put_clipboard_text(const desktop::Desktop& platform, std::string_view text) {
    auto open = open_clipboard_with_retries(platform);
    if (!open)
        return std::unexpected(clipboard_unavailable_failure());
    return write_unicode_text(platform, platform::utf8_to_utf16(text));
}

ReplaceReply replace_selection(const desktop::Desktop& platform, const CaptureTargets& targets,
                               std::string_view text, const json::Uuid& selection_id,
                               bool clipboard_replacement) {
    const auto copy_instead = [&](const char* message) -> ReplaceReply {
        if (auto copied = put_clipboard_text(platform, text); !copied)
            return std::unexpected(std::move(copied.error()));
        return domain::ReplaceResult{domain::ReplaceMethod::ClipboardCopy, false, message};
    };
    if (!clipboard_replacement)
        return copy_instead(replacement_disabled_message);
    const CaptureTarget* target = targets.find(selection_id);
    if (!target)
        return copy_instead(target_forgotten_message);
    // A terminal would run a pasted line break as a command; an editor with
    // its own Ctrl+V would not paste at all; text that cannot be edited
    // would not change.
    if (target->keys_forbidden || target->read_only ||
        binds_copy_paste_keys_otherwise(platform.windows->get_class_names(target->window))) {
        return copy_instead(paste_unavailable_message);
    }
    if (!selection_unchanged(*target))
        return copy_instead(selection_changed_message);
    // The reason a paste failed is not the caller's concern: the answer is copied instead.
    auto pasted = paste_over(platform, *target, platform::utf8_to_utf16(text));
    if (!pasted)
        return copy_instead(paste_unavailable_message);
    // Nobody asked for the answer in time: it stays on the clipboard, copied, not replaced.
    if (*pasted == PasteEnd::AnswerLeftCopied) {
        return domain::ReplaceResult{domain::ReplaceMethod::ClipboardCopy, false,
                                     paste_unavailable_message};
    }
    return domain::ReplaceResult{domain::ReplaceMethod::ClipboardPaste, true, replaced_message};
}

}  // namespace velnara::capture
