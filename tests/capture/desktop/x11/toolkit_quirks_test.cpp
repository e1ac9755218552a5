// The toolkits' quirks as computations over the values the applications
// report: no application and no display needed.

#include "capture/desktop/x11/toolkit_quirks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace velnara {
namespace platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to stand in the
// namespace the rectangle type belongs to. In the anonymous namespace below it would not be found
// for a failed comparison.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}
}  // namespace platform

namespace desktop::x11 {
// Prints the relative flag only when it is set, so the default map reads "{scale 1, dx 0, dy 0}"
// in a failure message.
void PrintTo(const CoordinateMap& m, std::ostream* os) {
    *os << "{scale " << m.scale << ", dx " << m.dx << ", dy " << m.dy
        << (m.window_relative ? ", window relative}" : "}");
}
}  // namespace desktop::x11

namespace {

using desktop::CharacterExtents;
using desktop::Point;
using desktop::Rect;
using namespace desktop::x11;

// is_toolkit takes the version as a callback, so the test checks two things: the answer, and
// whether the callback ran at all. A name that doesn't match, or one that settles the matter
// alone, must not cost a version query.
TEST(ToolkitQuirks, ToolkitIsToldByNameAndByVersionOnlyWhereTheNameLeavesItOpen) {
    struct Row {
        Toolkit toolkit;
        const char* name;
        // Empty stands for an application that reports no version. A toolkit told apart by version
        // is then not recognised, while Chromium still is.
        std::optional<std::string> version;
        bool expected;
        bool version_asked;
    };
    // Names match in any case, and for GTK and Qt the major version decides: "4.12.0" is GTK 4 and
    // "3.24.38" is not. "Qt" with "4.8" is refused by its name before the version is looked at.
    const Row rows[] = {
        {Toolkit::Gtk4, "GTK", "4.8.3", true, true},
        {Toolkit::Gtk4, "gtk", "4.12.0", true, true},
        {Toolkit::Gtk4, "GTK", "3.24.38", false, true},
        {Toolkit::Gtk4, "GTK", std::nullopt, false, true},
        {Toolkit::Gtk4, "Qt", "4.8", false, false},
        {Toolkit::Qt5, "Qt", "5.15.8", true, true},
        {Toolkit::Qt5, "QT", "6.4.2", false, true},
        {Toolkit::Qt5, "GTK", "5.0", false, false},
        {Toolkit::Chromium, "Chromium", std::nullopt, true, false},
        {Toolkit::Chromium, "chromium", "120", true, false},
        {Toolkit::Chromium, "Gecko", std::nullopt, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.version.value_or("(none)"));
        // Counted afresh for each row. The check below asks only whether the callback ran, so
        // calling it twice would also pass.
        int asked = 0;
        EXPECT_EQ(is_toolkit(row.toolkit, row.name,
                             [&] {
                                 ++asked;
                                 return row.version;
                             }),
                  row.expected);
        EXPECT_EQ(asked > 0, row.version_asked);
    }
}

// GTK 4.8 shows its windows only; web content joins processes through
// objects without states.
TEST(ToolkitQuirks, FocusIsLookedForBelowShowingObjectsOrVisibleOnesWhereNothingShows) {
    // The states given here name stateless = false because an object left at its defaults counts
    // as one without states, which the walk treats differently from a hidden one.
    const WalkStates showing{.showing = true, .visible = true, .stateless = false};
    const WalkStates visible{.visible = true, .stateless = false};
    const WalkStates hidden{.stateless = false};
    const WalkStates focused{.focused = true, .stateless = false};
    const WalkStates stateless{};

    // Visible replaces showing only if at least one object is visible and none shows. A single
    // showing object turns the rule off, and so does a list with nothing visible in it, the empty
    // list included.
    EXPECT_TRUE(visible_stands_for_showing({hidden, visible}));
    EXPECT_FALSE(visible_stands_for_showing({showing, visible}));
    EXPECT_FALSE(visible_stands_for_showing({hidden, stateless}));
    EXPECT_FALSE(visible_stands_for_showing({}));

    struct Row {
        const char* name;
        WalkStates states;
        // visible_shows carries the kind of answer visible_stands_for_showing gives: whether
        // visible is to be accepted in place of showing.
        bool is_window, visible_shows, expected;
    };
    // The two visible rows differ in visible_shows alone, and so does their result. A hidden
    // object is refused even with that flag on, but a hidden window is still entered, and a
    // focused or stateless object passes without showing.
    const Row rows[] = {
        {"the window itself", hidden, true, false, true},
        {"showing", showing, false, false, true},
        {"hidden", hidden, false, true, false},
        {"visible where something shows", visible, false, false, false},
        {"visible where nothing shows", visible, false, true, true},
        {"focused without showing", focused, false, false, true},
        {"without any state", stateless, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(may_hold_focus_below(row.states, row.is_window, row.visible_shows), row.expected);
    }
}

TEST(ToolkitQuirks, LibreOfficeIsKnownByItsApplicationsName) {
    EXPECT_TRUE(is_libreoffice("soffice"));
    // The name is compared whole: "soffice.bin" begins with the right name and is still refused,
    // as is an empty name.
    for (const char* other : {"mousepad", "kwrite", "Firefox", "", "soffice.bin"})
        EXPECT_FALSE(is_libreoffice(other)) << other;
}

// Measured: the root pane at (0,19) in a window at (0,19), held by a panel
// at (0,44) below the desktop's menu bar.
TEST(ToolkitQuirks, LibreOfficesOwnBoxesAreMovedOntoTheirHoldingPanel) {
    struct Row {
        const char* name;
        // A Box is a corner with a width and a height, unlike a Rect, which holds four edges.
        Box pane, holder;
        Point expected;
    };
    // The offset is the holder's corner minus the pane's, here 44 - 19 = 25 down. It applies only
    // when both have the same non-empty size: at 781 against 756 pixels high they are not taken
    // for one area, and the offset is zero.
    const Row rows[] = {
        {"below the desktop's menu bar", {0, 19, 1280, 756}, {0, 44, 1280, 756}, {0, 25}},
        {"in its place already", {0, 44, 1280, 756}, {0, 44, 1280, 756}, {0, 0}},
        {"another size: not one area", {0, 19, 1280, 781}, {0, 44, 1280, 756}, {0, 0}},
        {"empty", {0, 19, 0, 0}, {0, 44, 0, 0}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Point offset = held_pane_offset(row.pane, row.holder);
        EXPECT_EQ(offset.x, row.expected.x);
        EXPECT_EQ(offset.y, row.expected.y);
    }
}

// A window 480x300 as the application reports it, at the screen's corner
// when it counts from its window's.
TEST(ToolkitQuirks, CoordinateMapFollowsScaleWindowCornerAndGtksMargin) {
    // real is the window's place in the screen's pixels, given as edges. screen and window are the
    // same window as the application reports it in its two coordinate systems, given as corner and
    // size.
    struct Row {
        const char* name;
        Rect real;
        Box screen;
        // Empty when the application gives no window coordinates. Nothing can then be shown to
        // count from the window, and the default map is expected even for GTK 4.
        std::optional<Box> window;
        // The order is left, right, top, bottom: {23, 23, 17, 29} adds 23 to x and 17 to y.
        std::optional<FrameExtents> extents;
        bool gtk4;
        CoordinateMap expected;
        // The GTK 4 question is expected only where the window really is at the screen's corner,
        // since both ways of counting give the same figures there. Elsewhere the positions already
        // tell them apart.
        bool gtk4_asked;
    };
    const Box at_corner{0, 0, 480, 300};
    // With real 526x346 and reported 480x300, 46 pixels are left over each way. The guess halves
    // them: 400 + 23 = 423 and 250 + 23 = 273. Usable extents replace the guess, giving 250 + 17 =
    // 267 for y. Extents that are negative or exceed the window are ignored, even where -5 + 51
    // adds up to 46. In the scaled row 1052 / 480 gives scale 2, and the extents are added
    // unscaled: 400 + 46 and 250 + 34.
    const Row rows[] = {
        {"screen coordinates",
         {100, 50, 580, 350},
         {100, 50, 480, 300},
         at_corner,
         {},
         false,
         {},
         false},
        {"scaled twice",
         {200, 100, 1160, 700},
         {100, 50, 480, 300},
         at_corner,
         {},
         false,
         {2, 0, 0, false},
         false},
        {"a frame's extra pixels are no scale",
         {100, 50, 600, 380},
         {100, 50, 480, 300},
         at_corner,
         {},
         false,
         {},
         false},
        {"at the screen's corner, not GTK 4",
         {0, 0, 480, 300},
         at_corner,
         at_corner,
         {},
         false,
         {},
         true},
        {"GTK 4 at the screen's corner",
         {0, 0, 480, 300},
         at_corner,
         at_corner,
         {},
         true,
         {1, 0, 0, true},
         true},
        {"counted from the window elsewhere",
         {400, 250, 880, 550},
         at_corner,
         at_corner,
         {},
         false,
         {1, 400, 250, true},
         false},
        {"no window coordinates",
         {400, 250, 880, 550},
         at_corner,
         std::nullopt,
         {},
         true,
         {},
         false},
        {"GTK 4 margin guessed as even",
         {400, 250, 926, 596},
         at_corner,
         at_corner,
         {},
         true,
         {1, 423, 273, true},
         false},
        {"GTK 4 margin from its frame extents",
         {400, 250, 926, 596},
         at_corner,
         at_corner,
         FrameExtents{23, 23, 17, 29},
         true,
         {1, 423, 267, true},
         false},
        {"frame extents wider than the window: the guess",
         {400, 250, 926, 596},
         at_corner,
         at_corner,
         FrameExtents{300, 300, 17, 29},
         true,
         {1, 423, 273, true},
         false},
        {"negative frame extents: the guess",
         {400, 250, 926, 596},
         at_corner,
         at_corner,
         FrameExtents{-5, 51, 17, 29},
         true,
         {1, 423, 273, true},
         false},
        {"frame extents in the screen's pixels, scaled",
         {400, 250, 1452, 896},
         at_corner,
         at_corner,
         FrameExtents{46, 46, 34, 12},
         true,
         {2, 446, 284, true},
         false},
        {"an empty window", {400, 250, 880, 550}, {0, 0, 0, 0}, at_corner, {}, true, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row, so a question asked for one window can't hide a missing one for the
        // next.
        bool asked = false;
        EXPECT_EQ(coordinate_map(row.real, row.screen, row.window, row.extents,
                                 [&] {
                                     asked = true;
                                     return row.gtk4;
                                 }),
                  row.expected);
        EXPECT_EQ(asked, row.gtk4_asked);
    }
}

TEST(ToolkitQuirks, CoordinateMapTurnsBoxesAndPointsBothWaysAndClampsAtTheEdges) {
    // apply multiplies by the scale first and then adds the offset: 10 * 2 + 446 = 466 and 20 * 2
    // + 284 = 324.
    const CoordinateMap map{2, 446, 284, true};
    EXPECT_EQ(map.apply(Rect{10, 20, 30, 40}), (Rect{466, 324, 506, 364}));
    // Width and height are lengths, so they are scaled but not shifted: 5 becomes 10 and 8 becomes
    // 16.
    const CharacterExtents character = map.apply(CharacterExtents{10, 20, 5, 8});
    // The Rect merely carries the four numbers into one comparison; its last two fields hold a
    // width and a height here, not edges.
    EXPECT_EQ((Rect{character.x, character.y, character.width, character.height}),
              (Rect{466, 324, 10, 16}));
    // The reverse order undoes it: the offset is subtracted before dividing, (466 - 446) / 2 = 10.
    EXPECT_EQ(map.unapply(Point{466, 324}), (Point{10, 20}));
    // Twice two thousand million doesn't fit 32 bits, so the sum has to be made in a wider type
    // and held at the limits. Wrapping around would put the left edge right of the right one.
    const Rect huge = map.apply(Rect{-2'000'000'000, 0, 2'000'000'000, 1});
    EXPECT_EQ(huge.left, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(huge.right, std::numeric_limits<std::int32_t>::max());
    // A default map changes nothing, which is what lets it stand for "no correction needed".
    EXPECT_EQ(CoordinateMap{}.unapply(Point{7, 9}), (Point{7, 9}));
}

// The KDE editor component's text area starts 40 pixels right of its
// parent's box (its line numbers), and reports its characters that much
// further right, as flat boxes.
TEST(ToolkitQuirks, KdeEditorsFlatBoxesAreMovedBackOntoTheirCharacters) {
    // Flat means a width without a height. A box with neither is no line box and gets no such
    // treatment.
    EXPECT_TRUE(is_flat_line_box(CharacterExtents{150, 40, 8, 0}));
    EXPECT_FALSE(is_flat_line_box(CharacterExtents{150, 40, 8, 16}));
    EXPECT_FALSE(is_flat_line_box(CharacterExtents{150, 40, 0, 0}));

    // The difference of the left edges, 100 - 60 = 40, is how far the boxes are moved back to the
    // left.
    const Rect area{100, 30, 600, 330};
    const Rect holder{60, 30, 600, 330};
    struct Row {
        const char* name;
        CharacterExtents first;
        // The box of the selection's last character, if there is one. It widens the result only
        // when it is flat too.
        std::optional<CharacterExtents> last;
        std::optional<Rect> area, holder;
        Rect expected;
    };
    // One line: 150 - 40 = 110, and the missing height becomes one pixel, 40 to 41. Two lines give
    // the union, up to 170 - 40 + 8 = 138 and down to 61. A start at 138 lands on 98, two pixels
    // outside the area, and its left edge is held at 100. A start at 120 would land on 80, too far
    // out for rounding, so that box stays where it was.
    const Row rows[] = {
        {"one line",
         {150, 40, 8, 0},
         CharacterExtents{150, 40, 8, 0},
         area,
         holder,
         {110, 40, 118, 41}},
        {"across two lines",
         {150, 40, 8, 0},
         CharacterExtents{170, 60, 8, 0},
         area,
         holder,
         {110, 40, 138, 61}},
        {"a last box with a height is left out",
         {150, 40, 8, 0},
         CharacterExtents{170, 60, 8, 16},
         area,
         holder,
         {110, 40, 118, 41}},
        {"within the rounding, held at the area's edge",
         {138, 40, 8, 0},
         std::nullopt,
         area,
         holder,
         {100, 40, 106, 41}},
        {"a move out of the area is not made",
         {120, 40, 8, 0},
         std::nullopt,
         area,
         holder,
         {120, 40, 128, 41}},
        {"no border", {150, 40, 8, 0}, std::nullopt, area, area, {150, 40, 158, 41}},
        {"no parent's box", {150, 40, 8, 0}, std::nullopt, area, std::nullopt, {150, 40, 158, 41}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(flat_line_box(row.first, row.last, row.area, row.holder), row.expected);
    }
}

// Lines 18 pixels high; the first line's top at 100.
TEST(ToolkitQuirks, Qt5ParagraphsCountedFromTheirOwnTopArePlacedOnTheirLines) {
    // The index is the number of line feeds in the text before the paragraph, so no text gives 0
    // and an unfinished third line gives 2.
    EXPECT_EQ(paragraph_index(U""), 0);
    EXPECT_EQ(paragraph_index(U"one\ntwo\nth"), 2);

    const CharacterExtents first{10, 100, 7, 18};
    const Rect box{10, 100, 200, 118};
    // A later paragraph can't share the top of the text's first character. Where it does, at 100
    // here, its box was counted from its own top and needs placing.
    EXPECT_TRUE(counted_from_own_top(1, first, box));
    EXPECT_FALSE(counted_from_own_top(0, first, box)) << "the first paragraph is where it is";
    EXPECT_FALSE(counted_from_own_top(1, first, Rect{10, 118, 200, 136})) << "already below";
    // Without a first character that has a height there is nothing to compare with, so the box is
    // taken as it is.
    EXPECT_FALSE(counted_from_own_top(1, CharacterExtents{10, 100, 7, 0}, box));
    EXPECT_FALSE(counted_from_own_top(1, std::nullopt, box));

    struct Row {
        const char* name;
        Rect box;
        // first and last are paragraph indexes counted from 0 and both inclusive, so 1 and 2 mean
        // the second and third lines.
        int first, last, in_view;
        Rect expected;
    };
    // The box's own height serves as the line height: paragraph 1 moves from 100 to 118, and a
    // selection through paragraph 2 extends the bottom by another 18, to 154. A box without a
    // height gives no line height and is left alone.
    const Row rows[] = {
        {"second line", box, 1, 1, 0, {10, 118, 200, 136}},
        {"second and third lines", box, 1, 2, 0, {10, 118, 200, 154}},
        {"scrolled five paragraphs down", {10, 105, 200, 123}, 19, 19, 5, {10, 362, 200, 380}},
        {"a box without a height stays", {10, 100, 200, 100}, 1, 1, 0, {10, 100, 200, 100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(placed_on_lines(row.box, row.first, row.last, row.in_view), row.expected);
    }
}

// A terminal whose box is at (100, 200), 400x300.
TEST(ToolkitQuirks, KonsoleBoxesCountedFromTheTerminalsCornerAreMovedThere) {
    const Rect area{100, 200, 500, 500};
    struct Row {
        const char* name;
        Rect box;
        Rect expected;
    };
    // A box is moved only if it lies off the terminal as reported and fits inside it once moved.
    // {8, 16} becomes {108, 216}; {380, 16, 420, 32} would reach 520, past the right edge at 500,
    // and stays. Touching the terminal is enough to count as placed already.
    const Row rows[] = {
        {"counted from the corner", {8, 16, 64, 32}, {108, 216, 164, 232}},
        {"already on the terminal", {108, 216, 164, 232}, {108, 216, 164, 232}},
        {"overlapping the terminal", {90, 190, 120, 210}, {90, 190, 120, 210}},
        {"moved, it would leave the terminal", {380, 16, 420, 32}, {380, 16, 420, 32}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_own_corner(row.box, area), row.expected);
    }
}

// Paragraphs of ten characters.
TEST(ToolkitQuirks, SelectionSplitOverParagraphsJoinsOnlyAcrossTheirEdges) {
    // The question put to a paragraph before its neighbour is looked at: does the selection touch
    // the edge in the direction of step, -1 for the start and 1 for the end?
    struct Edge {
        const char* name;
        // Ranges hold a start and an end offset, the end not included, so {6, 10} reaches the end
        // of ten characters.
        Ranges own;
        std::optional<int> caret;
        int step;
        bool expected;
    };
    // Parts are taken in the order listed, not sorted: looking forward, {6, 10} followed by {1, 2}
    // fails because the last one ends at 2. The caret is consulted only when nothing is selected,
    // so a caret at 0 doesn't help {2, 4}.
    const Edge edges[] = {
        {"starts at the start", {{0, 4}}, std::nullopt, -1, true},
        {"starts inside", {{2, 4}}, std::nullopt, -1, false},
        {"the last part reaches the end", {{1, 2}, {6, 10}}, std::nullopt, 1, true},
        {"the last part counts", {{6, 10}, {1, 2}}, std::nullopt, 1, false},
        {"a selected part outranks the caret", {{2, 4}}, 0, -1, false},
        {"nothing selected, no caret", {}, std::nullopt, 1, false},
        {"made downwards: caret at the start", {}, 0, -1, true},
        {"caret at the start looks back only", {}, 0, 1, false},
        {"made upwards: caret at the end", {}, 10, 1, true},
        {"caret at the end looks forward only", {}, 10, -1, false},
        {"caret inside", {}, 4, -1, false},
        {"caret inside, forward", {}, 4, 1, false},
    };
    for (const Edge& edge : edges) {
        SCOPED_TRACE(edge.name);
        EXPECT_EQ(reaches_paragraph_edge(edge.own, edge.caret, edge.step, 10), edge.expected);
    }
    // With a length of 0, offset 0 is the start and the end at once, so a caret there also lets
    // the walk go forward. Otherwise an empty paragraph would break a selection running through
    // it.
    EXPECT_TRUE(reaches_paragraph_edge({}, 0, 1, 0)) << "an empty paragraph: both edges";

    struct Row {
        const char* name;
        Ranges parts;
        int step;
        // The neighbour's parts in the order walked, and whether the walk may go on past it. Empty
        // means the neighbour has no share in this selection.
        std::optional<Continuation> expected;
    };
    // Walking forward, a neighbour's selection must begin at 0; walking backward, it must end at
    // 10. {2, 6} does neither and belongs to something else. The walk goes on only through a
    // paragraph selected whole: {0, 2} and {5, 10} leave a gap, so they are returned nearest first
    // with false.
    const Row rows[] = {
        {"crossed whole, after", {{0, 10}}, 1, Continuation{{{0, 10}}, true}},
        {"crossed whole, before", {{0, 10}}, -1, Continuation{{{0, 10}}, true}},
        {"ends in it", {{0, 4}}, 1, Continuation{{{0, 4}}, false}},
        {"starts in it", {{3, 10}}, -1, Continuation{{{3, 10}}, false}},
        {"two parts, walked backwards",
         {{0, 2}, {5, 10}},
         -1,
         Continuation{{{5, 10}, {0, 2}}, false}},
        {"another selection after", {{2, 6}}, 1, std::nullopt},
        {"another selection before", {{2, 6}}, -1, std::nullopt},
        {"nothing selected", {}, 1, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The length comes before the step here, but after it in reaches_paragraph_edge. Both are
        // plain integers, so swapping them would still compile.
        EXPECT_EQ(continuation(row.parts, 10, row.step), row.expected);
    }
}

// A true offset wrongly read as UTF-16 units and converted again comes out smaller by one for each
// astral character before it. true_offsets undoes this by counting the UTF-16 units of that many
// leading characters.
TEST(ToolkitQuirks, ChromiumsTwiceConvertedOffsetsAreUndoneAfterAstralCharacters) {
    struct Row {
        const char* name;
        std::u32string text;
        Ranges reported;
        Ranges expected;
    };
    // After "a" and one astral character, a reported 2 covers 1 + 2 units and becomes 3, and 3
    // becomes 4. With two astral characters in front, 1 and 2 become 2 and 4. The reported 9 lies
    // past the text and is held at its length of 4, leaving an empty range.
    const Row rows[] = {
        {"no astral character: as reported", U"abcd", {{1, 3}}, {{1, 3}}},
        {"after one", U"a\U0001F600bc", {{2, 3}}, {{3, 4}}},
        {"after two", U"\U0001F600\U0001F600ab", {{1, 2}}, {{2, 4}}},
        {"before it", U"ab\U0001F600", {{0, 2}}, {{0, 2}}},
        {"past the end: held at the end", U"a\U0001F600bc", {{3, 9}}, {{4, 4}}},
        {"every selection", U"a\U0001F600bc", {{0, 1}, {2, 3}}, {{0, 1}, {3, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(true_offsets(row.text, row.reported), row.expected);
    }
}

TEST(ToolkitQuirks, EmbeddedObjectsSplitTheTextAndOnlyTheirTextIsKept) {
    constexpr char32_t obj = object_replacement;
    struct Row {
        const char* name;
        std::u32string text;
        // False when embedded objects are no longer entered. The text then stays one piece with
        // the placeholder characters still in it.
        bool followed;
        std::vector<TextPiece> expected;
    };
    // The pieces cover the text without gaps or overlap, the end offset not included. Two
    // neighbouring objects get no empty piece between them, and an empty text gives no piece at
    // all.
    const Row rows[] = {
        {"between runs",
         std::u32string(U"ab") + obj + U"cd",
         true,
         {{0, 2, false}, {2, 3, true}, {3, 5, false}}},
        {"side by side", std::u32string{obj, obj}, true, {{0, 1, true}, {1, 2, true}}},
        {"too deep to follow", std::u32string(U"ab") + obj + U"cd", false, {{0, 5, false}}},
        {"no text", U"", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split_at_embedded(row.text, row.followed), row.expected);
    }
    // These characters are kept out of the assembled text, which matters for a piece that wasn't
    // split and still holds a placeholder.
    EXPECT_TRUE(is_dropped(object_replacement));
    EXPECT_TRUE(is_dropped(byte_order_mark));
    EXPECT_FALSE(is_dropped(U'a'));
}

TEST(ToolkitQuirks, BlocksStandOnLinesOfTheirOwnInTheTextPutTogether) {
    for (const char* block : {"block", "list-item", "flex", "table-cell"})
        EXPECT_TRUE(is_block_display(block)) << block;
    // An inline-block or inline-flex box lays out its inside as a block does, but itself sits
    // within the line, so it must not cause a break.
    for (const char* inline_ : {"inline", "inline-block", "inline-flex", "contents", "none"})
        EXPECT_FALSE(is_block_display(inline_)) << inline_;

    // '|' is a block's edge.
    struct Row {
        const char* script;
        std::u16string expected;
    };
    // An edge is only remembered until the next character arrives, so edges at the beginning or
    // end leave no empty line. Several edges in a row make one break, and a line feed of the
    // text's own, before or after the edge, serves as that break.
    const Row rows[] = {
        {"|a|b|", u"a\nb"}, {"a||b", u"a\nb"}, {"a\n|b", u"a\nb"},
        {"a|\nb", u"a\nb"}, {"ab", u"ab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        // Each script needs an Expansion of its own, because pending edges and earlier output
        // carry over between calls.
        Expansion expansion;
        for (const char* c = row.script; *c; ++c) {
            if (*c == '|')
                expansion.block_edge();
            else
                expansion.put(static_cast<char32_t>(*c));
        }
        EXPECT_EQ(expansion.out, row.expected);
    }
    Expansion astral;
    // put takes a whole code point, while out holds UTF-16: one call appends the two units of a
    // surrogate pair.
    astral.put(U'\U0001F600');
    EXPECT_EQ(astral.out, u"\U0001F600");
}

}  // namespace
}  // namespace velnara
