/*
 * Turns the boxes, states, offsets and selections that toolkits report into screen pixels, true
 * character positions and pieces of text. The functions keep no state between calls; what is
 * costly to ask for comes in as a callback that runs only when the other values leave the answer
 * open. For boxes, coordinate_map compares a window's reported size and corner with the real ones
 * and returns a map, whose apply and unapply then convert in either direction. For text, offsets
 * are corrected first, the characters are split into pieces, and Expansion joins what is put into
 * it with line breaks between blocks.
 */
#include "capture/desktop/x11/toolkit_quirks.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velnara::desktop::x11 {
namespace {

// Saturates instead of wrapping, so a nonsense box from an application ends at the edge of the int
// range and not on the opposite side of the screen. Callers do their sums in 64 bits before they
// come here.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void append_utf16(std::u16string& out, char32_t c) {
    // Beyond the 16-bit range a character takes two units: U+1F600 leaves 0xF600, which gives
    // 0xD83D and then 0xDE00.
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// Whether GTK's margin `extents` fits in an X window of the size `real`.
bool fits(const FrameExtents& extents, const desktop::Rect& real) {
    const std::int64_t width = std::int64_t{real.right} - real.left;
    const std::int64_t height = std::int64_t{real.bottom} - real.top;
    // Strictly smaller, so at least one pixel of window remains between the margins. Negative
    // margins are refused.
    return extents.left >= 0 && extents.right >= 0 && extents.top >= 0 && extents.bottom >= 0 &&
           std::int64_t{extents.left} + extents.right < width &&
           std::int64_t{extents.top} + extents.bottom < height;
}

}  // namespace

// ---- which toolkit ----

bool is_toolkit(Toolkit toolkit, const std::string& name,
                const std::function<std::optional<std::string>()>& version) {
    const auto named = [&](const char* wanted) {
        return g_ascii_strcasecmp(name.c_str(), wanted) == 0;
    };
    // The dot in the prefix matters: "4." does not match a version such as "40.1". A version that
    // cannot be read counts as no match.
    const auto version_starts = [&](std::string_view prefix) {
        const auto found = version();
        return found && found->starts_with(prefix);
    };
    switch (toolkit) {
        case Toolkit::Gtk4:
            return named("GTK") && version_starts("4.");
        case Toolkit::Qt5:
            return named("Qt") && version_starts("5.");
        case Toolkit::Chromium:
            return named("Chromium");
    }
    return false;
}

// ---- where the focus is ----

bool visible_stands_for_showing(const std::vector<WalkStates>& window_children) {
    // A single showing child is enough to keep SHOWING as the test. An empty list gives false.
    const bool any_showing = std::ranges::any_of(window_children, &WalkStates::showing);
    const bool any_visible = std::ranges::any_of(window_children, &WalkStates::visible);
    return any_visible && !any_showing;
}

bool may_hold_focus_below(const WalkStates& states, bool is_window, bool visible_shows) {
    return is_window || states.showing || (visible_shows && states.visible) || states.focused ||
           states.stateless;
}

bool is_libreoffice(std::string_view application) {
    // An exact comparison, case included, unlike the toolkit names above.
    return application == "soffice";
}

// ---- from the application's pixels to the screen's ----

desktop::Rect CoordinateMap::apply(const desktop::Rect& box) const {
    // Scale first, then shift, because dx and dy are in screen pixels: with scale 2 and dx 10, an
    // x of 5 becomes 20.
    const auto x = [&](std::int64_t v) { return clamp32(v * scale + dx); };
    const auto y = [&](std::int64_t v) { return clamp32(v * scale + dy); };
    return desktop::Rect{x(box.left), y(box.top), x(box.right), y(box.bottom)};
}

desktop::CharacterExtents CoordinateMap::apply(const desktop::CharacterExtents& box) const {
    // Goes through the corners so that the size is scaled but not shifted.
    const desktop::Rect mapped =
        apply(desktop::Rect{box.x, box.y, clamp32(std::int64_t{box.x} + box.width),
                            clamp32(std::int64_t{box.y} + box.height)});
    return desktop::CharacterExtents{mapped.left, mapped.top, mapped.right - mapped.left,
                                     mapped.bottom - mapped.top};
}

desktop::Point CoordinateMap::unapply(desktop::Point point) const {
    // The inverse of apply, in whole pixels: with scale 2 and dx 10, both 20 and 21 go back to 5.
    // The lower bound of 1 prevents a division by zero.
    const auto back = [&](std::int64_t v, int d) { return clamp32((v - d) / std::max(scale, 1)); };
    return desktop::Point{back(point.x, dx), back(point.y, dy)};
}

CoordinateMap coordinate_map(const desktop::Rect& real, const Box& screen,
                             const std::optional<Box>& window,
                             const std::optional<FrameExtents>& extents,
                             const std::function<bool()>& is_gtk4) {
    CoordinateMap map;
    // Without usable widths there is no ratio to take, so the identity map is returned.
    if (screen.width <= 0 || real.right <= real.left)
        return map;
    // The reported window box includes the window manager's frame for some
    // toolkits: only a clear multiple counts as a scale.
    const double ratio = double(real.right - real.left) / screen.width;
    // A real width of 1600 against a reported 800 gives scale 2; 856 against 800 is 1.07 and stays
    // at 1.
    if (ratio >= 1.5)
        map.scale = static_cast<int>(std::lround(ratio));
    // Equal corners in both coordinate systems suggest counting from the window. A real corner
    // elsewhere confirms it; when the real corner agrees too, as for a window at the screen's
    // origin, only the toolkit can tell, so is_gtk4 comes last.
    const bool relative =
        window && window->x == screen.x && window->y == screen.y &&
        (real.left != screen.x * map.scale || real.top != screen.y * map.scale || is_gtk4());
    if (!relative)
        return map;
    // The application counts from its window inside GTK's margin. The X
    // window tells the margin where GTK wrote it; else it is taken as even
    // on both sides, half the difference between the two sizes.
    int left = 0, top = 0;
    if (extents && fits(*extents, real)) {
        left = extents->left;
        top = extents->top;
    } else {
        // Never negative: an application that reports more than the X window's size gets no
        // margin.
        const auto margin = [](std::int64_t real_size, std::int64_t reported) {
            return static_cast<int>(std::max<std::int64_t>(0, (real_size - reported) / 2));
        };
        left = margin(real.right - real.left, std::int64_t{screen.width} * map.scale);
        top = margin(real.bottom - real.top, std::int64_t{screen.height} * map.scale);
    }
    map.window_relative = true;
    // Cancels the application's own corner and puts the real one in its place. With real.left 300,
    // screen.x 0, scale 1 and a margin of 28, dx is 328, so a reported x of 5 lands on 333. The
    // margin is already in screen pixels and is not scaled.
    map.dx = real.left - screen.x * map.scale + left;
    map.dy = real.top - screen.y * map.scale + top;
    return map;
}

desktop::Point held_pane_offset(const Box& pane, const Box& holder) {
    if (pane.width != holder.width || pane.height != holder.height || pane.width <= 0 ||
        pane.height <= 0)
        return {};
    // Holder minus pane, so the result is to be added: a pane at y 0 in a holder at y 30 gives 30.
    return desktop::Point{clamp32(std::int64_t{holder.x} - pane.x),
                          clamp32(std::int64_t{holder.y} - pane.y)};
}

// ---- the KDE text editor component ----

bool is_flat_line_box(const desktop::CharacterExtents& box) {
    return box.width > 0 && box.height == 0;
}

desktop::Rect flat_line_box(const desktop::CharacterExtents& first,
                            const std::optional<desktop::CharacterExtents>& last,
                            const std::optional<desktop::Rect>& area,
                            const std::optional<desktop::Rect>& holder) {
    desktop::Rect out{first.x, first.y, first.x + first.width, first.y + 1};
    // A last box that has a height is ignored. The union takes minimum and maximum on each side
    // because the last character of a range over several lines can lie left of the first.
    if (last && is_flat_line_box(*last)) {
        out = desktop::Rect{std::min(out.left, last->x), std::min(out.top, last->y),
                            std::max(out.right, last->x + last->width),
                            std::max(out.bottom, last->y + 1)};
    }
    if (area && holder) {
        const int border = area->left - holder->left;
        // Only a move that keeps the box in the text area, give or take
        // the pixel or two the component rounds its line starts by.
        constexpr int rounding = 3;
        // With the area at 140 and its parent at 100 the border is 40: a box at 180 to 220 moves
        // to 140 to 180. One starting at 150 would land at 110, outside the area, and stays where
        // it is.
        if (border > 0 && out.left - border >= area->left - rounding) {
            out.left = std::max(out.left - border, area->left);
            out.right -= border;
        }
    }
    return out;
}

// ---- Qt 5's plain-text editors ----

int paragraph_index(std::u32string_view text_before) {
    // A text that ends in a line break puts the character in the next paragraph: "ab\n" gives 1.
    return static_cast<int>(std::ranges::count(text_before, U'\n'));
}

bool counted_from_own_top(int paragraph, const std::optional<desktop::CharacterExtents>& first,
                          const desktop::Rect& box) {
    // The first paragraph proves nothing, since its characters rightly share the first one's top.
    return paragraph > 0 && first && first->height > 0 && first->y == box.top;
}

desktop::Rect placed_on_lines(const desktop::Rect& box, int first, int last, int in_view) {
    const int height = box.bottom - box.top;
    if (height <= 0)
        return box;
    // Adding in_view takes the scroll value back out of the pixels, then whole lines are counted
    // from the view's top. With a reported top of 95, height 20, in_view 5 and paragraphs 7 to 8,
    // the box runs from 140 to 180; `last` is inclusive, hence the extra line.
    const int top = box.top + in_view + (first - in_view) * height;
    const int bottom = box.top + in_view + (last - in_view + 1) * height;
    return desktop::Rect{box.left, top, box.right, bottom};
}

// ---- Konsole ----

desktop::Rect from_own_corner(const desktop::Rect& box, const desktop::Rect& area) {
    const auto overlaps = [&](const desktop::Rect& b) {
        return b.left < area.right && area.left < b.right && b.top < area.bottom &&
               area.top < b.bottom;
    };
    const auto within = [&](const desktop::Rect& b) {
        return b.left >= area.left && b.right <= area.right && b.top >= area.top &&
               b.bottom <= area.bottom;
    };
    const desktop::Rect moved{box.left + area.left, box.top + area.top, box.right + area.left,
                              box.bottom + area.top};
    // A box that overlaps the terminal even partly is taken as screen coordinates already. One
    // that would not fit wholly inside after the move is left alone.
    if (overlaps(box) || !within(moved))
        return box;
    return moved;
}

// ---- LibreOffice's paragraphs ----

bool reaches_paragraph_edge(const Ranges& own, std::optional<int> caret, int step, int length) {
    // With nothing selected only the caret can tell; an unknown caret reaches no edge. In an empty
    // paragraph a caret at 0 is on both edges.
    if (own.empty())
        return caret && *caret == (step < 0 ? 0 : length);
    return step < 0 ? own.front().first == 0 : own.back().second == length;
}

// The parts must be in ascending order, since only the first or the last is tested against the
// edge.
std::optional<Continuation> continuation(const Ranges& parts, int length, int step) {
    if (parts.empty())
        return std::nullopt;
    // A part that does not reach the side facing the walk's start is another selection.
    const bool joined = step < 0 ? parts.back().second == length : parts.front().first == 0;
    if (!joined)
        return std::nullopt;
    Continuation out;
    out.parts = parts;
    // Walking upwards in 9 characters, the parts 2 to 4 and 6 to 9 come out as 6 to 9, then 2 to
    // 4.
    if (step < 0)
        std::ranges::reverse(out.parts);
    // A selection that does not cross this paragraph whole ends in it.
    out.onward = parts.size() == 1 && parts.front() == std::pair<int, int>{0, length};
    return out;
}

// ---- Chromium's offsets and embedded objects ----

namespace {

// The true character offset for an offset `reported` as g(c): the number of
// units in which `reported` characters fit.
int undo_double_conversion(const std::u32string& chars, int reported) {
    // In a text of one astral character followed by "abc", the true offset 3 is reported as 2; two
    // characters take 2 + 1 units, which gives 3 again.
    int units = 0, counted = 0;
    for (char32_t c : chars) {
        if (counted >= reported)
            break;
        units += c >= 0x10000 ? 2 : 1;
        ++counted;
    }
    // Characters reported beyond the text count one unit each, and the result is then held to the
    // text's length.
    return std::min(units + std::max(0, reported - counted), static_cast<int>(chars.size()));
}

}  // namespace

Ranges true_offsets(const std::u32string& chars, Ranges reported) {
    // Without astral characters units and characters are the same, so the offsets pass through
    // untouched.
    if (std::none_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x10000; }))
        return reported;
    for (auto& [start, end] : reported) {
        start = undo_double_conversion(chars, start);
        end = undo_double_conversion(chars, end);
    }
    return reported;
}

std::vector<TextPiece> split_at_embedded(std::u32string_view chars, bool followed) {
    std::vector<TextPiece> out;
    int run = -1;  // the first character of a run of plain characters
    // Closes the current run before `stop`, if one is open, so that no empty piece is produced
    // between neighbouring objects.
    const auto flush = [&](int stop) {
        if (run >= 0 && stop > run)
            out.push_back(TextPiece{run, stop, false});
        run = -1;
    };
    for (int i = 0; i < static_cast<int>(chars.size()); ++i) {
        // "ab", an object and "c" give 0 to 2, the embedded 2 to 3, and 3 to 4 when followed;
        // otherwise one run from 0 to 4, with the mark still inside it.
        if (chars[static_cast<std::size_t>(i)] != object_replacement || !followed) {
            if (run < 0)
                run = i;
            continue;
        }
        flush(i);
        out.push_back(TextPiece{i, i + 1, true});
    }
    flush(static_cast<int>(chars.size()));
    return out;
}

bool is_dropped(char32_t c) {
    // Expansion::put does not test for these itself, so this has to be asked before a character is
    // put.
    return c == object_replacement || c == byte_order_mark;
}

bool is_block_display(std::string_view display) {
    // The prefix also covers values such as "inline-block". A value not named here counts as a
    // block.
    return !display.starts_with("inline") && display != "contents" && display != "none";
}

void Expansion::put(char32_t c) {
    // The break is written only when a further character arrives, so none is left at the end, and
    // several block edges in a row give just one. A line break on either side already serves as
    // the break.
    if (pending_break && c != u'\n' && !out.empty() && out.back() != u'\n')
        out.push_back(u'\n');
    pending_break = false;
    append_utf16(out, c);
}

}  // namespace velnara::desktop::x11
