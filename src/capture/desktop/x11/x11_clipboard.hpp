#pragma once
// The clipboard over X selections.
//
// The desktop's clipboard is the CLIPBOARD selection. Its formats are the
// owner's targets by atom name, each a registered format whose bytes (and
// property type) travel unchanged, the text targets included; the text
// targets are also the one Unicode-text format, converted between UTF-8 and
// UTF-16.
//
// What we put on the clipboard has to be served for as long as we own it: a
// thread of its own, `velnara-x11-clipboard`, with its own connection and
// window, serves it (large data in increments) until another client takes
// the selection, and counts the requests it served by the requesting
// process: how a paste is known to have read the answer. The same thread
// counts owner changes through XFixes: one per copy, even of the same text,
// which is the clipboard's sequence number. When the program ends it asks
// the clipboard manager, if one runs, to save what we hold.
//
// Reads use a second connection. Each transfer ends at a deadline and a
// byte limit, and one opening of the clipboard (a whole snapshot) has one
// deadline and one byte limit for all it reads, so no owner can hold a
// capture or fill memory, however it answers.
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
