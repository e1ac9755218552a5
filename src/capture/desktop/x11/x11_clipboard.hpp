#pragma once
// The clipboard over X selections.
//
// The desktop's clipboard is the CLIPBOARD selection. Its formats are the
// owner's targets by atom name: the text targets (UTF8_STRING and friends)
// are the one Unicode-text format, converted between UTF-8 and UTF-16; every
// other target is a registered format whose bytes travel unchanged.
//
// What we put on the clipboard has to be served for as long as we own it: a
// thread of its own, `velnara-x11-clipboard`, with its own connection and
// window, serves it (large data in increments) until another client takes
// the selection. The same thread counts owner changes through XFixes: one
// per copy, even of the same text, which is the clipboard's sequence number.
// Reads use a second connection and give up at a deadline.
//
// Memory blocks are plain buffers; "opening" the clipboard is a lock in this
// process, since X has none.

#include <memory>

#include "capture/desktop/clipboard.hpp"
#include "capture/desktop/x11/x11_display.hpp"

namespace velnara::desktop::x11 {

struct ClipboardParts {
    std::shared_ptr<desktop::Clipboard> clipboard;
    std::shared_ptr<desktop::GlobalMemory> memory;
    std::shared_ptr<desktop::OleClipboard> ole;
};

// None when the display cannot be opened twice more or XFixes is missing.
[[nodiscard]] std::optional<ClipboardParts> make_x11_clipboard();

}  // namespace velnara::desktop::x11
