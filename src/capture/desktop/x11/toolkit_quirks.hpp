#pragma once
// What particular toolkits report differently over AT-SPI, and how the
// capture reads it right. Here are the computations, over plain values; the
// calls that fetch those values stay with the AT-SPI code
// (atspi_desktop.cpp), which decides when each quirk applies by asking
// these functions.
//
//   GTK 4          counts boxes from its window's corner, inside the margin
//                  it draws around its window (the coordinate map); shows
//                  only its windows (visible_stands_for_showing)
//   KDE editor     flat boxes right of the characters (flat_line_box)
//   Qt 5 editors   each line counted from its paragraph's top (placed_on_lines)
//   Konsole        boxes counted from the terminal's corner (from_own_corner)
//   LibreOffice    a selection split over paragraph objects (continuation);
//                  menus full of hidden items (is_libreoffice); its own
//                  objects' boxes off by the desktop's menu bar (held_pane_offset)
//   Chromium       offsets converted twice (true_offsets), and a document's
//                  text with embedded objects (split_at_embedded, Expansion)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/desktop/accessible.hpp"
#include "capture/desktop/types.hpp"

namespace velnara::desktop::x11 {

// ---- which toolkit ----

// The toolkits with quirks of their own, as an application's root object
// names them (its ToolkitName and Version).
enum class Toolkit : std::uint8_t { Gtk4, Qt5, Chromium };

// Whether an application whose toolkit is called `name` is drawn by
// `toolkit`; `version` is asked only where the name alone does not tell.
[[nodiscard]] bool is_toolkit(Toolkit toolkit, const std::string& name,
                              const std::function<std::optional<std::string>()>& version);

// ---- where the focus is ----

// What the walk for the focused object reads of an object's states; an
// object whose states cannot be read counts as one without any.
struct WalkStates {
    bool focused = false;
    bool showing = false;
    bool visible = false;
    bool stateless = true;
};

// GTK 4.8 reports SHOWING on its windows only; every object below them is
// VISIBLE at most. Whether VISIBLE stands in for SHOWING below a window
// whose children have the states `window_children`: where none of them
// shows and one is visible.
[[nodiscard]] bool visible_stands_for_showing(const std::vector<WalkStates>& window_children);

// Whether the walk goes on below an object with the states `states` (the
// window itself when `is_window`). Only showing objects hold the focus below
// them. The objects that join two processes (a web view and its web
// content) report no state at all, and web content's scroll pane reports
// FOCUSED without SHOWING: the walk goes through both.
[[nodiscard]] bool may_hold_focus_below(const WalkStates& states, bool is_window,
                                        bool visible_shows);

// Whether the application object named `application` is LibreOffice's. It
// lists every item of every menu below its two menu bars (its own and the
// desktop's), hidden: several hundred objects the walk would spend its
// bound on before it reaches the document. No text is selected in a menu,
// so in its windows the walk passes over what lies below a menu.
[[nodiscard]] bool is_libreoffice(std::string_view application);

// ---- from the application's pixels to the screen's ----

// A box as AT-SPI reports it: its corner and its size.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The invisible margin GTK draws around its window inside the X window (room
// for the shadow and the resize border), in the order of its window property
// `_GTK_FRAME_EXTENTS`: left, right, top, bottom, in screen pixels.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
};

// How the boxes an application reports become screen pixels. GTK 4 on X11
// knows nothing of its window's place and reports boxes relative to the
// window (for screen and window coordinates alike); an application scaled
// by its toolkit reports logical pixels. Both show in its window's box,
// compared with the X window's geometry.
struct CoordinateMap {
    int scale = 1;
    int dx = 0;
    int dy = 0;
    bool window_relative = false;  // the application counts from its window's corner

    desktop::Rect apply(const desktop::Rect& box) const;
    desktop::CharacterExtents apply(const desktop::CharacterExtents& box) const;
    desktop::Point unapply(desktop::Point point) const;

    friend bool operator==(const CoordinateMap&, const CoordinateMap&) = default;
};

// The map for an application window whose X window has the box `real`
// (screen pixels), which reports its own box as `screen` in screen
// coordinates and as `window` in window coordinates, with GTK's margin
// `extents` where the X window carries it. `is_gtk4` is asked only where
// the boxes alone do not tell whether the application counts from its
// window's corner.
[[nodiscard]] CoordinateMap coordinate_map(const desktop::Rect& real, const Box& screen,
                                           const std::optional<Box>& window,
                                           const std::optional<FrameExtents>& extents,
                                           const std::function<bool()>& is_gtk4);

// LibreOffice draws its own objects in a pane held by a desktop panel below
// the desktop's menu bar, and counts their boxes from the window's corner,
// as if the pane began there: its root pane reports the holding panel's
// size at another corner. How far its boxes are off, from the root pane's
// box `pane` and its holder's `holder` (the holder's corner is right); none
// where the two differ in size (they are not one area).
[[nodiscard]] desktop::Point held_pane_offset(const Box& pane, const Box& holder);

// ---- the KDE text editor component ----

// Boxes without a height are the mark of the KDE text editor component:
// they are the top edges of the characters' lines, counted as if the
// editor's left border (line numbers, markers) were part of the text area,
// so that they lie right of the characters by the text area's place in its
// parent; its range extents across lines are off as well.
[[nodiscard]] bool is_flat_line_box(const desktop::CharacterExtents& box);

// The box of a range whose first and last characters have the flat boxes
// `first` and `last`, in the text area `area` whose parent has the box
// `holder`: the characters' edges, moved back by the border, one pixel high.
[[nodiscard]] desktop::Rect flat_line_box(const desktop::CharacterExtents& first,
                                          const std::optional<desktop::CharacterExtents>& last,
                                          const std::optional<desktop::Rect>& area,
                                          const std::optional<desktop::Rect>& holder);

// ---- Qt 5's plain-text editors ----

// The index of the paragraph a character is in, from the text before it.
[[nodiscard]] int paragraph_index(std::u32string_view text_before);

// Qt 5's plain-text editors count each line's box from the top of its own
// paragraph, so that in a text of one-line paragraphs every line reports the
// first line's height: a character after a line break (`paragraph` > 0)
// whose box `box` has the same top as the text's first character `first`
// is the mark.
[[nodiscard]] bool counted_from_own_top(int paragraph,
                                        const std::optional<desktop::CharacterExtents>& first,
                                        const desktop::Rect& box);

// The box of the paragraphs [first, last] of such an editor, whose reported
// box `box` is one line high, with the paragraph `in_view` at the top of its
// view (its scroll bar's value, which went into the box as pixels, counts
// paragraphs).
[[nodiscard]] desktop::Rect placed_on_lines(const desktop::Rect& box, int first, int last,
                                            int in_view);

// ---- Konsole ----

// Konsole counts its characters' boxes from its terminal's own corner: a
// box that misses the terminal's box `area` but lands in it when counted
// from that corner is moved there.
[[nodiscard]] desktop::Rect from_own_corner(const desktop::Rect& box, const desktop::Rect& area);

// ---- LibreOffice's paragraphs ----

// Selections of one object, in characters: [start, end) each.
using Ranges = std::vector<std::pair<int, int>>;

// LibreOffice's text documents are a list of paragraph objects under a
// document without text of its own, and a selection across paragraphs is
// each paragraph's own selected part. A paragraph's selection `own`
// continues into the paragraph before it (`step` -1) when it starts at its
// paragraph's start, into the one after it (`step` 1) when it reaches its
// end, `length` characters in. The focus follows the caret, which is at
// one end of the selection: a selection that ends exactly on a paragraph's
// edge leaves the caret in the next paragraph with nothing selected there,
// at its start (a selection made downwards) or at its end (upwards). Such a
// paragraph, whose caret is at `caret`, reaches the edge the caret is on.
[[nodiscard]] bool reaches_paragraph_edge(const Ranges& own, std::optional<int> caret, int step,
                                          int length);

// What a neighbouring paragraph of `length` characters with the non-empty
// selections `parts` adds, walking in the direction `step`: its parts in
// the order of the walk, and whether the selection goes on past it (it
// crosses the paragraph whole). None when its parts do not reach the side
// facing the walk's start: they are another selection.
struct Continuation {
    Ranges parts;
    bool onward = false;
    friend bool operator==(const Continuation&, const Continuation&) = default;
};
[[nodiscard]] std::optional<Continuation> continuation(const Ranges& parts, int length, int step);

// ---- Chromium's offsets and embedded objects ----

constexpr char32_t object_replacement = 0xFFFC;
constexpr char32_t byte_order_mark = 0xFEFF;

// Chromium converts its selection offsets from UTF-16 units to characters
// twice: after an astral character it reports g(c) for the true character
// offset c, where g(u) counts the characters in the first u units of the
// text `chars`. The true offsets of the `reported` ones. A selection that
// second conversion cannot place (an end inside a surrogate pair) it
// reports as empty, and it stays so.
[[nodiscard]] Ranges true_offsets(const std::u32string& chars, Ranges reported);

// A piece of a text: a run of plain characters [start, end), or one
// embedded object (U+FFFC) at `start`.
struct TextPiece {
    int start = 0;
    int end = 0;
    bool embedded = false;
    friend bool operator==(const TextPiece&, const TextPiece&) = default;
};
// `chars` in pieces: each U+FFFC an embedded piece of its own when the
// objects are `followed`, else part of the runs.
[[nodiscard]] std::vector<TextPiece> split_at_embedded(std::u32string_view chars, bool followed);

// Characters that never reach a captured text: the embedded object's mark
// and the byte order mark.
[[nodiscard]] bool is_dropped(char32_t c);

// Whether an embedded object with the CSS display `display` (as browsers
// report it) stands on lines of its own.
[[nodiscard]] bool is_block_display(std::string_view display);

// A text being put together from objects: a line break stands between a
// block (a paragraph, a heading, a form) and the text around it, as the
// page shows them on lines of their own; none is added at either end.
struct Expansion {
    std::u16string out;
    bool pending_break = false;

    void put(char32_t c);
    void block_edge() { pending_break = pending_break || !out.empty(); }
};

}  // namespace velnara::desktop::x11
