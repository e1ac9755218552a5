/*
 * Pins the decision rules around a capture that need no desktop: when to debounce, where to
 * anchor, which outcomes to refuse, how long to wait and how rectangles are combined. Tables of
 * boundary values drive several of the tests, with rows that sit on either side of a limit or at
 * the ends of the integer range. For the outcome checks, outcome_with builds a capture that passes
 * and limit builds the preferences, so that a row spoils just what it names. The last test covers
 * the bounded store of capture targets and its eviction order.
 */
#include "capture/capture_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/capture_targets.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;

constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

TEST(Debounce, BoundaryAndSaturation) {
    struct Case {
        std::optional<std::int64_t> last;
        std::int64_t now;
        bool debounced;
    };
    // The window is 300 ms and open at its end: 1'299 - 1'000 = 299 is debounced, 300 is not, and
    // neither is the step from -5 to 295. Without an earlier capture nothing is debounced. The
    // rows at the ends of the range would overflow a plain subtraction.
    const Case cases[] = {
        {std::nullopt, 0, false},  {1'000, 1'299, true},
        {1'000, 1'300, false},     {1'000, 900, true},  // the clock went back
        {i64_max, i64_min, true},                       // the difference saturates low
        {i64_min, i64_max, false},                      // and high
        {-5, 295, false},
    };
    for (const Case& c : cases) {
        // The -1 only labels a row without an earlier time in the failure text; it takes no part
        // in the check.
        EXPECT_EQ(is_debounced(c.last, c.now), c.debounced) << c.last.value_or(-1) << " " << c.now;
    }
}

TEST(Anchor, FromGestureOrFoundRectangle) {
    const AnchorRect found{1, 2, 3, 4};
    // The drag runs from (100, 200) to (40, 260), up and down the axes in different directions.
    // The anchor takes the smaller coordinate as left and top and one past the larger as right and
    // bottom, which gives 40, 200, 101, 261.
    const MouseGesture drag{100, 200, 40, 260, MouseGestureKind::Drag};
    // A double click is anchored at its second point alone, one pixel in size. At i32_max the
    // right edge cannot grow by one, so it saturates and the anchor ends up with no width.
    const MouseGesture double_click{7, 8, i32_max, 5, MouseGestureKind::DoubleClick};
    EXPECT_EQ(choose_anchor(true, drag, found), (AnchorRect{40, 200, 101, 261}));
    EXPECT_EQ(choose_anchor(true, double_click, found), (AnchorRect{i32_max, 5, i32_max, 6}));
    EXPECT_EQ(choose_anchor(false, drag, found), found);  // manual captures never use a gesture
    // A default gesture counts as none, so even an automatic capture falls back to the rectangle
    // that was found.
    EXPECT_EQ(choose_anchor(true, MouseGesture{}, found), found);
    EXPECT_EQ(
        choose_anchor(
            true, MouseGesture{i32_max, i32_max, i32_max, i32_max, MouseGestureKind::Drag}, found),
        (AnchorRect{i32_max, i32_max, i32_max, i32_max}));
}

// Builds an outcome that is acceptable in itself: the rectangle has an area, and process 200
// differs from the 100 most rows pass as their own. The three application names give the denylist
// rows an executable, an element and a window title to match.
CaptureOutcome outcome_with(std::string selection) {
    CaptureOutcome o;
    o.selection = std::move(selection);
    o.source_application = domain::SourceApplication{"notes.exe", "Body", "Draft - Notes"};
    o.id = json::Uuid::generate_v4();
    o.rect = AnchorRect{10, 20, 30, 40};
    o.captured_at_ms = 1'700'000'000'123;
    o.process_id = 200;
    return o;
}

domain::CapturePreferences limit(std::uint64_t max, std::vector<std::string> denylist = {}) {
    domain::CapturePreferences p;
    p.max_selection_characters = max;
    p.application_denylist = std::move(denylist);
    return p;
}

TEST(CheckCaptureOutcome, RefusalsInOrder) {
    struct Case {
        const char* name;
        std::string selection;
        std::vector<std::string> denylist;
        desktop::ProcessId own;
        MouseGesture gesture;
        std::optional<Reason> reason;
    };
    // The right edge saturates at i32_max, so the anchor made from this click is empty even though
    // the outcome carries a usable rectangle.
    const MouseGesture edge_click{0, 0, i32_max, 5, MouseGestureKind::DoubleClick};
    // The limit in these rows is 5 and counts characters, not bytes: four letters and an emoji
    // take eight bytes in UTF-8 and still fit. The ideographic space U+3000 counts as blank like
    // the ASCII ones. Rows with two faults fix the order, with the denylist ahead of the rest.
    const Case cases[] = {
        {"exact limit", "abcde", {}, 100, {}, std::nullopt},
        {"one over", "abcdef", {}, 100, {}, Reason::SelectionTooLong},
        {"accented letter is one character", "abcd\u00E9", {}, 100, {}, std::nullopt},
        {"emoji is one character", "abcd\U0001F600", {}, 100, {}, std::nullopt},
        {"blank", " \t\r\n\u3000", {}, 100, {}, Reason::EmptySelection},
        {"own process", "abc", {}, 200, {}, Reason::OwnApplication},
        {"anchor at the edge", "abc", {}, 100, edge_click, Reason::MissingBounds},
        {"denied", "abc", {"body"}, 100, {}, Reason::DeniedApplication},
        // A denied application never shows up as another failure.
        {"denied and blank", "   ", {"body"}, 100, {}, Reason::DeniedApplication},
        {"denied and too long", "abcdefgh", {"draft"}, 100, {}, Reason::DeniedApplication},
        {"denied and own", "abc", {"notes.exe"}, 200, {}, Reason::DeniedApplication},
        {"denied without bounds", "abc", {"BODY"}, 100, edge_click, Reason::DeniedApplication},
    };
    for (const Case& c : cases) {
        // The capture is passed as automatic, since a gesture is ignored for manual ones and the
        // edge click would then have no effect.
        auto result = check_capture_outcome(outcome_with(c.selection), limit(5, c.denylist), true,
                                            c.gesture, c.own);
        if (c.reason) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().reason, *c.reason) << c.name;
            // These refusals come from rules and not from a failed system call, so there is no
            // phase or code to report.
            EXPECT_FALSE(result.error().diagnostic.has_value()) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name;
        }
    }
}

TEST(CheckCaptureOutcome, BuildsTheCapturedSelection) {
    CaptureOutcome outcome = outcome_with("  kept as captured  ");
    outcome.warning = domain::CaptureWarning{domain::CaptureWarningCode::ClipboardNotPreserved,
                                             "w",
                                             {domain::ClipboardPhase::Restore, std::nullopt}};
    // The expectations compare with this copy, so they hold whatever the check does with the
    // outcome it is given.
    const CaptureOutcome copy = outcome;
    auto result = check_capture_outcome(outcome, limit(100), false, MouseGesture{}, 100);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->context.id, copy.id);
    EXPECT_EQ(result->context.selection, "  kept as captured  ");
    // The surrounding context stays empty; only the selection itself is filled in.
    EXPECT_EQ(result->context.context, "");
    EXPECT_EQ(result->context.source_application, copy.source_application);
    EXPECT_EQ(result->context.captured_at_ms, copy.captured_at_ms);
    EXPECT_EQ(result->anchor, copy.rect);
    EXPECT_EQ(result->warning, copy.warning);
}

TEST(CaptureWaitTime, ManualAndGestureCapturesWaitLonger) {
    CaptureRequest manual;
    CaptureRequest periodic;
    periodic.automatic = true;
    CaptureRequest gesture = periodic;
    // The gesture alone moves an automatic request from the short wait to the long one.
    gesture.gesture.kind = MouseGestureKind::Drag;
    EXPECT_EQ(capture_wait_time(manual, 2s), 4200ms);
    EXPECT_EQ(capture_wait_time(periodic, 2s), 2s);
    EXPECT_EQ(capture_wait_time(gesture, 2s), 4200ms);
    // The 4200 ms are a lower bound, so a longer configured time is kept and not cut down.
    EXPECT_EQ(capture_wait_time(manual, 5s), 5s);
}

TEST(WallClock, MillisecondsSinceTheEpoch) {
    using std::chrono::system_clock;
    // Times before the epoch are clamped to 0 instead of turning negative.
    EXPECT_EQ(wall_clock_ms(system_clock::time_point{} - 1ms), 0);
    // Part milliseconds are cut off, not rounded: 1'999'999 microseconds give 1999.
    EXPECT_EQ(wall_clock_ms(system_clock::time_point{} + 1999999us), 1999);
    EXPECT_EQ(wall_clock_ms(system_clock::time_point{} + 1'700'000'000'123ms), 1'700'000'000'123);
}

TEST(Rectangles, RoundingClampingAndUnion) {
    // Halves are rounded away from zero on both sides. NaN and values out of range need cases of
    // their own, because converting them straight to an integer is undefined in C++.
    EXPECT_EQ(round_to_i32(10.5), 11);
    EXPECT_EQ(round_to_i32(-10.5), -11);
    EXPECT_EQ(round_to_i32(10.49), 10);
    EXPECT_EQ(round_to_i32(std::nan("")), 0);
    EXPECT_EQ(round_to_i32(1e12), i32_max);
    EXPECT_EQ(round_to_i32(-1e12), i32_min);
    EXPECT_EQ(saturating_add(i32_max, 1), i32_max);
    EXPECT_EQ(saturating_add(i32_min, -1), i32_min);

    // Each group of four is left, top, width and height. The union takes left 6 and bottom 32 from
    // the third group, and top 20 and right 40 from the first. Had the group without width
    // counted, the top would be 0 and the right edge 100.
    const double values[] = {10,  20, 30, 5,   // 10,20 - 40,25
                             100, 0,  0,  50,  // zero width: not used
                             5.5, 22, 10, 10,  // 6,22 - 16,32
                             1,   2,  3};      // a trailing partial group is ignored
    EXPECT_EQ(union_of_rectangles(values), (AnchorRect{6, 20, 40, 32}));
    const double edge[] = {2147483000.0, 0, 5000, 10};  // the right edge saturates
    EXPECT_EQ(union_of_rectangles(edge), (AnchorRect{2147483000, 0, i32_max, 10}));
    // One group has no size and the other a negative height. With no usable rectangle the result
    // is nullopt, which callers can tell from an empty rectangle at the origin.
    const double none[] = {0, 0, 0, 0, 1, 1, 5, -3};
    EXPECT_EQ(union_of_rectangles(none), std::nullopt);
}

TEST(FallbackMask, HoldsExactlyFiveReasons) {
    // Walks the reasons by number from 0 up to ReplacementUnavailable. A reason added behind that
    // one would not be covered until this bound is moved.
    for (int i = 0; i <= static_cast<int>(Reason::ReplacementUnavailable); ++i) {
        const auto reason = static_cast<Reason>(i);
        const bool expected = reason == Reason::NoFocusedElement ||
                              reason == Reason::NoTextPattern || reason == Reason::EmptySelection ||
                              reason == Reason::MissingBounds || reason == Reason::TimedOut;
        EXPECT_EQ(in_fallback_mask(reason), expected) << i;
    }
}

TEST(CaptureTargets, SeventeenthEvictsTheFirst) {
    CaptureTargets targets;
    std::vector<json::Uuid> ids;
    // The store holds 16 targets, so the seventeenth insertion pushes out the one stored first.
    for (int i = 0; i < 17; ++i) {
        ids.push_back(json::Uuid::generate_v4());
        targets.remember(ids.back(),
                         CaptureTarget{"text " + std::to_string(i), nullptr, nullptr, 10});
    }
    EXPECT_EQ(targets.size(), 16u);
    EXPECT_EQ(targets.find(ids[0]), nullptr);
    ASSERT_NE(targets.find(ids[1]), nullptr);
    EXPECT_EQ(targets.find(ids[16])->text, "text 16");
    // Storing under a known id replaces that target and makes it the newest.
    targets.remember(ids[1], CaptureTarget{"again", nullptr, nullptr, 10});
    // Replacing a target did not change the count, so the store is still full and this insertion
    // evicts again. The oldest is now ids[2], because ids[1] has moved to the newest place.
    targets.remember(json::Uuid::generate_v4(), CaptureTarget{"newer", nullptr, nullptr, 10});
    EXPECT_EQ(targets.find(ids[1])->text, "again");
    EXPECT_EQ(targets.find(ids[2]), nullptr);
}

}  // namespace
}  // namespace velnara::capture
