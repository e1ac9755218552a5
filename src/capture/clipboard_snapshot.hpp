#pragma once
// A complete copy of the clipboard, and putting it back: every format whose
// data is a memory block, byte for byte, in the order the clipboard reports
// them. Formats that cannot be copied are tolerated only where they are the
// desktop's own renderings of a saved image; anything else makes the copy
// unusable, since putting it back would lose it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capture/clipboard_guards.hpp"
#include "capture/desktop/desktop.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr std::size_t max_snapshot_formats = 64;
inline constexpr std::size_t max_snapshot_bytes = 134'217'728;  // 128 MiB over all formats

struct SavedClipboardFormat {
    desktop::ClipboardFormat format = 0;
    std::string name;  // registered formats only; empty when unreadable
    std::vector<std::byte> data;
};

struct FormatSnapshot {
    std::vector<SavedClipboardFormat> saved;  // empty unless usable
    bool usable = false;
    // Set when the snapshot failed, as opposed to being unusable.
    std::optional<domain::CaptureDiagnostic> error;
};

// The snapshot of a clipboard the caller holds open.
FormatSnapshot snapshot_open_clipboard(desktop::Clipboard& clipboard,
                                       desktop::GlobalMemory& memory);
// Opens the clipboard (phase snapshot), takes the snapshot and closes it.
FormatSnapshot snapshot_clipboard_formats(desktop::Clipboard& clipboard,
                                          desktop::GlobalMemory& memory);

// Empties the clipboard and puts every saved format back, in order (phase restore).
[[nodiscard]] std::expected<void, domain::CaptureDiagnostic> restore_formats(
    const desktop::Desktop& platform, const std::vector<SavedClipboardFormat>& saved);

}  // namespace velnara::capture
