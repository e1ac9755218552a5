/*
 * Copies the open clipboard's memory-block formats into vectors and later writes such a copy back.
 * Taking a snapshot walks the format enumeration once, sorting each format into saved or not
 * copied, and only after the walk decides whether the result may be used. Restoring works in two
 * stages: fresh global blocks are filled first, then the clipboard is opened, emptied and given
 * those blocks in saved order. The format groups at the top drive the snapshot's decision;
 * restoring relies on its caller to pass a list worth putting back.
 */
#include "capture/clipboard_snapshot.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

using domain::CaptureDiagnostic;
using domain::ClipboardPhase;
namespace fmt = desktop::clipboard_format;

bool is_registered(desktop::ClipboardFormat format) {
    return format >= fmt::first_registered && format <= fmt::last_registered;
}

// Formats whose data is a global memory block we can copy byte for byte.
bool in_copied_group(desktop::ClipboardFormat format) {
    static constexpr std::array copied{fmt::text,     fmt::sylk,         fmt::dif,      fmt::tiff,
                                       fmt::oem_text, fmt::dib,          fmt::pen_data, fmt::riff,
                                       fmt::wave,     fmt::unicode_text, fmt::hdrop,    fmt::locale,
                                       fmt::dibv5,    fmt::dsp_text};
    return is_registered(format) || std::ranges::find(copied, format) != copied.end();
}

// Formats Windows synthesizes from an image; losing them loses nothing when
// the image itself was saved.
bool in_tolerated_group(desktop::ClipboardFormat format) {
    static constexpr std::array tolerated{
        fmt::bitmap,     fmt::metafile_pict,     fmt::palette,         fmt::enh_metafile,
        fmt::dsp_bitmap, fmt::dsp_metafile_pict, fmt::dsp_enh_metafile};
    return std::ranges::find(tolerated, format) != tolerated.end();
}

// The packed DIB formats count by number. Registered formats have no fixed number, so they count
// by name, ignoring ASCII case: "PNG" matches "png", while an unreadable, empty name matches
// nothing.
bool holds_image(const std::vector<SavedClipboardFormat>& saved) {
    static constexpr std::array<std::string_view, 9> image_names{
        "png",       "gif",       "jfif",       "webp",      "image/png",
        "image/jpg", "image/gif", "image/jpeg", "image/webp"};
    return std::ranges::any_of(saved, [](const SavedClipboardFormat& f) {
        if (f.format == fmt::dib || f.format == fmt::dibv5)
            return true;
        return is_registered(f.format) &&
               std::ranges::find(image_names, text::ascii_lower(f.name)) != image_names.end();
    });
}

}  // namespace

FormatSnapshot snapshot_open_clipboard(desktop::Clipboard& clipboard,
                                       desktop::GlobalMemory& memory) {
    FormatSnapshot snapshot;
    std::vector<desktop::ClipboardFormat> not_copied;
    std::size_t examined = 0;
    std::size_t saved_bytes = 0;
    bool unusable = false;
    desktop::ClipboardFormat format = 0;
    for (;;) {
        auto next = clipboard.enum_clipboard_formats(format);
        if (!next) {
            if (next.error().code != 0)
                snapshot.error = phase_diagnostic(ClipboardPhase::Snapshot, raw_code(next.error()));
            break;
        }
        if (*next == 0)
            break;
        // The cursor must advance before any continue below, or the enumeration would return the
        // same format again.
        format = *next;
        // Checked after a further format has been found, so exactly 64 formats still pass and the
        // 65th makes the snapshot unusable.
        if (examined == max_snapshot_formats) {
            unusable = true;
            break;
        }
        ++examined;
        std::string name;
        if (is_registered(format)) {
            name = platform::utf16_to_utf8(
                clipboard.get_clipboard_format_name(format, format_name_buffer_units));
        }
        if (!in_copied_group(format)) {
            not_copied.push_back(format);
            continue;
        }
        auto handle = clipboard.get_clipboard_data(format);
        if (!handle || *handle == 0) {
            not_copied.push_back(format);
            continue;
        }
        auto size = memory.global_size(*handle);
        if (!size || *size == 0) {
            not_copied.push_back(format);
            continue;
        }
        // Comparing with the remaining room avoids overflow in a sum, and saved_bytes never
        // exceeds the limit, so the subtraction cannot wrap. With 100 MiB saved, a 28 MiB block
        // still fits; one byte more ends the walk.
        if (*size > max_snapshot_bytes - saved_bytes) {
            unusable = true;
            break;
        }
        auto lock = GlobalLockGuard::lock(memory, *handle);
        if (!lock) {
            not_copied.push_back(format);
            continue;
        }
        // The block stays the system's and its bytes are valid only while locked, so the snapshot
        // needs its own copy to outlive the clipboard session.
        std::vector<std::byte> data(lock->bytes(), lock->bytes() + *size);
        saved_bytes += *size;
        snapshot.saved.push_back(SavedClipboardFormat{format, std::move(name), std::move(data)});
    }
    // An empty clipboard is usable with nothing saved. DIB plus an uncopied bitmap and palette is
    // usable; text plus an uncopied bitmap is not, as no image was saved. A copyable format that
    // failed to read is never tolerated, even beside an image.
    if (!snapshot.error && !unusable) {
        if (not_copied.empty()) {
            snapshot.usable = true;
        } else if (!snapshot.saved.empty() && holds_image(snapshot.saved)) {
            snapshot.usable = std::ranges::all_of(not_copied, in_tolerated_group);
        }
    }
    if (!snapshot.usable)
        snapshot.saved.clear();
    return snapshot;
}

FormatSnapshot snapshot_clipboard_formats(desktop::Clipboard& clipboard,
                                          desktop::GlobalMemory& memory) {
    auto open = open_clipboard_in_phase(clipboard, ClipboardPhase::Snapshot);
    if (!open) {
        FormatSnapshot failed;
        failed.error = std::move(open.error());
        return failed;
    }
    FormatSnapshot snapshot = snapshot_open_clipboard(clipboard, memory);
    open->close();
    return snapshot;
}

namespace {

// Emptying the clipboard assigns it to the window that opened it, and Windows refuses
// SetClipboardData after an open with a null window, hence the desktop window as fallback.
desktop::WindowHandle clipboard_owner(desktop::Windows& windows) {
    if (const desktop::WindowHandle active = windows.get_active_window(); active != 0)
        return active;
    return windows.get_desktop_window();
}

}  // namespace

std::expected<void, CaptureDiagnostic> restore_formats(
    const desktop::Desktop& platform, const std::vector<SavedClipboardFormat>& saved) {
    desktop::Clipboard& clipboard = *platform.clipboard;
    std::vector<OwnedGlobalMemory> staged;
    staged.reserve(saved.size());
    // All allocation and copying happens before the clipboard is touched, so a failure here leaves
    // its current content in place.
    for (const SavedClipboardFormat& f : saved) {
        auto block = stage_global_block(*platform.memory, f.data);
        if (!block) {
            const StageError& e = block.error();
            return std::unexpected(phase_diagnostic(
                ClipboardPhase::Restore, e.at_lock ? raw_code(e.code) : hresult_code(e.code)));
        }
        staged.push_back(std::move(*block));
    }
    auto open = open_clipboard_in_phase(clipboard, ClipboardPhase::Restore,
                                        clipboard_owner(*platform.windows));
    if (!open)
        return std::unexpected(std::move(open.error()));
    if (auto emptied = clipboard.empty_clipboard(); !emptied) {
        return std::unexpected(
            phase_diagnostic(ClipboardPhase::Restore, hresult_code(emptied.error())));
    }
    for (std::size_t i = 0; i < saved.size(); ++i) {
        auto set = clipboard.set_clipboard_data(saved[i].format, staged[i].handle());
        if (!set)
            return std::unexpected(
                phase_diagnostic(ClipboardPhase::Restore, hresult_code(set.error())));
        if (*set == 0)
            return std::unexpected(
                phase_diagnostic(ClipboardPhase::Restore, hresult_code(desktop::HResult{0})));
        // A successful set made the block the system's, so staged must give it up; blocks not yet
        // set remain with staged.
        staged[i].hand_over();
    }
    return {};
}

}  // namespace velnara::capture
