/*
 * Feeds scripted mouse events to the gesture tracker and compares the drags and double-clicks it
 * reports with the expected ones. Each table row builds a fresh tracker from its own double-click
 * metrics, pushes its events through feed in order and collects the results whose kind is not
 * None. The tracker keeps state between calls, so the order and the times of a row's events are
 * part of the case. Two tests outside the table look at the tracker's fields: what the system
 * metrics become, and what a stray release leaves alone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/mouse_hook_state.hpp"
#include "support/row_name.hpp"

namespace velnara::capture {
namespace {

using Kind = MouseEventKind;
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

struct Event {
    Kind kind;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t time;
};

struct TrackerCase {
    std::string name;
    std::int32_t double_click_width;  // the system metric; the allowed distance is half of it
    std::int32_t double_click_height;
    std::vector<Event> events;
    std::vector<MouseGesture> gestures;  // the gestures the events complete, in order
};

Event down(std::int32_t x, std::int32_t y, std::uint32_t t) {
    return {Kind::LeftDown, x, y, t};
}
Event move(std::int32_t x, std::int32_t y, std::uint32_t t) {
    return {Kind::Move, x, y, t};
}
Event up(std::int32_t x, std::int32_t y, std::uint32_t t) {
    return {Kind::LeftUp, x, y, t};
}
MouseGesture drag(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    return {x0, y0, x1, y1, MouseGestureKind::Drag};
}
// The first pair is the point of the first click, the second pair that of the click that completed
// the gesture.
MouseGesture double_click(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    return {x0, y0, x1, y1, MouseGestureKind::DoubleClick};
}

// A click: press and release at one point.
void click(std::vector<Event>& events, std::int32_t x, std::int32_t y, std::uint32_t released) {
    events.push_back(down(x, y, released - 10));
    events.push_back(up(x, y, released));
}
std::vector<Event> clicks(std::vector<Event> first, std::vector<Event> second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<TrackerCase> tracker_cases() {
    std::vector<TrackerCase> cases;
    cases.push_back({"move of exactly 5 px is a drag",
                     4,
                     4,
                     {down(100, 100, 0), move(105, 100, 10), up(105, 100, 20)},
                     {drag(100, 100, 105, 100)}});
    cases.push_back({"vertical move of 5 px is a drag",
                     4,
                     4,
                     {down(100, 100, 0), move(100, 95, 10), up(100, 95, 20)},
                     {drag(100, 100, 100, 95)}});
    // Both axes move by 4, a straight line of about 5.7 px. It is still a click, so each axis is
    // held against the threshold of 5 by itself.
    cases.push_back({"move of 4 px is a click",
                     4,
                     4,
                     {down(100, 100, 0), move(104, 96, 10), up(104, 96, 20)},
                     {}});
    cases.push_back({"7 px apart without move events is a drag",
                     4,
                     4,
                     {down(10, 20, 0), up(17, 20, 30)},
                     {drag(10, 20, 17, 20)}});
    // The 10 px move marks the press as dragged, and coming back does not undo that. Judged by its
    // end points alone this would be a click.
    cases.push_back({"a drag that came back still ends as a drag at the release point",
                     4,
                     4,
                     {down(50, 50, 0), move(60, 50, 10), move(50, 50, 20), up(50, 50, 30)},
                     {drag(50, 50, 50, 50)}});
    // The distance is 2^32 - 1, which does not fit a signed 32-bit integer, so a plain subtraction
    // of the coordinates would overflow.
    cases.push_back({"coordinates at the ends of the range do not overflow",
                     4,
                     4,
                     {down(i32_min, 0, 0), up(i32_max, 0, 10)},
                     {drag(i32_min, 0, i32_max, 0)}});

    std::vector<Event> a, b;
    // The releases are exactly 500 ms apart and 302 - 300 is 2, half the metric of 4: both limits
    // are inclusive. Rows copy a and b, so b can be refilled for the next one.
    click(a, 300, 300, 1000);
    click(b, 302, 302, 1500);
    cases.push_back({"double-click at the time and distance limits",
                     4,
                     4,
                     clicks(a, b),
                     {double_click(300, 300, 302, 302)}});
    b.clear();
    // The second press, at 1491, is only 491 ms after the first release, so checking that gap
    // alone would accept the row. From release to release it is 501.
    click(b, 300, 300, 1501);
    cases.push_back({"one millisecond late is no double-click", 4, 4, clicks(a, b), {}});
    b.clear();
    click(b, 297, 300, 1200);
    cases.push_back({"one pixel too far left is no double-click", 4, 4, clicks(a, b), {}});
    b.clear();
    click(b, 300, 303, 1200);
    cases.push_back({"the height has its own limit: 3 of 6 px",
                     4,
                     6,
                     clicks(a, b),
                     {double_click(300, 300, 300, 303)}});
    b.clear();
    click(b, 300, 304, 1200);
    cases.push_back({"and 4 of 6 px is too far", 4, 6, clicks(a, b), {}});
    b.clear();
    click(b, 301, 300, 1200);
    cases.push_back({"a metric of 1 leaves no room: 1 px off", 1, 1, clicks(a, b), {}});
    b.clear();
    click(b, 300, 300, 1200);
    cases.push_back({"a metric of 1 leaves no room: same point",
                     1,
                     1,
                     clicks(a, b),
                     {double_click(300, 300, 300, 300)}});
    // Halving -3 would give a negative limit that no distance could meet. It is held at 0, so a
    // click on the same point still counts.
    cases.push_back(
        {"a metric below 1 counts as 0", 0, -3, clicks(a, b), {double_click(300, 300, 300, 300)}});

    std::vector<Event> wrapped;
    // 0xFFFFFF00 lies 256 ms before the wrap and 200 after it, which makes the 456. Subtracting in
    // wider integers would give a negative interval.
    click(wrapped, 40, 40, 0xFFFF'FF00u);
    wrapped.push_back(down(40, 40, 0xFFFF'FFF0u));
    wrapped.push_back(up(40, 40, 200));  // 456 ms later, across the wrap
    cases.push_back(
        {"the event time wraps at 2^32", 4, 4, wrapped, {double_click(40, 40, 40, 40)}});

    // The double-click at 200 uses up both clicks. If the second stayed pending, the release at
    // 300 would report another one.
    std::vector<Event> three;
    click(three, 10, 10, 100);
    click(three, 10, 10, 200);
    click(three, 10, 10, 300);
    cases.push_back(
        {"a third click starts a new pending click", 4, 4, three, {double_click(10, 10, 10, 10)}});
    click(three, 10, 10, 400);
    cases.push_back({"and a fourth completes the next double-click",
                     4,
                     4,
                     three,
                     {double_click(10, 10, 10, 10), double_click(10, 10, 10, 10)}});

    std::vector<Event> late;
    click(late, 10, 10, 100);
    // 700 is 600 ms after the release at 100. The click ending at 710 becomes the pending one, and
    // the release at 900, 190 ms later, completes it.
    late.push_back(down(10, 10, 700));  // expires the pending click
    late.push_back(up(10, 10, 710));
    click(late, 10, 10, 900);
    cases.push_back({"a late press only starts a new pending click",
                     4,
                     4,
                     late,
                     {double_click(10, 10, 10, 10)}});

    // Without the clearing, the release at 300 would pair with the one at 100: same point, 200 ms
    // apart.
    std::vector<Event> dragged_between;
    click(dragged_between, 0, 0, 100);
    dragged_between.push_back(down(0, 0, 150));
    dragged_between.push_back(up(30, 0, 200));
    click(dragged_between, 0, 0, 300);
    cases.push_back(
        {"a drag clears the pending click", 4, 4, dragged_between, {drag(0, 0, 30, 0)}});

    cases.push_back(
        {"a release without a press gives nothing", 4, 4, {up(5, 5, 0), up(50, 5, 10)}, {}});
    cases.push_back(
        {"moves with the button up give nothing", 4, 4, {move(0, 0, 0), move(90, 90, 10)}, {}});
    return cases;
}

// googletest finds this by argument-dependent lookup and prints the name in a failure instead of
// the bytes of the struct.
void PrintTo(const TrackerCase& c, std::ostream* out) {
    *out << c.name;
}

class GestureCase : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(GestureCase, RecognisesDragsAndDoubleClicks) {
    const TrackerCase& c = GetParam();
    MouseGestureTracker tracker =
        make_gesture_tracker(500, c.double_click_width, c.double_click_height);
    std::vector<MouseGesture> gestures;
    for (const Event& e : c.events) {
        const MouseGesture g = tracker.feed(e.kind, e.x, e.y, e.time);
        if (g.kind != MouseGestureKind::None)
            gestures.push_back(g);
    }
    EXPECT_EQ(gestures, c.gestures);
}

// Parameterised test names may hold only letters, digits and underscores and must be unique, so
// the free-text names go through row_name.
INSTANTIATE_TEST_SUITE_P(MouseGestureTrackerTest, GestureCase, ::testing::ValuesIn(tracker_cases()),
                         [](const auto& info) { return test::row_name(info.param.name); });

TEST(MouseGestureTrackerTest, ThresholdsComeFromTheSystemMetrics) {
    auto desktop = desktop::sim::SimDesktop::create();
    // Odd metrics show the rounding: 5 / 2 gives 2 and 7 / 2 gives 3.
    desktop->set_double_click({640, 5, 7});
    const MouseGestureTracker tracker = init_gesture_state(*desktop)->tracker();
    EXPECT_EQ(tracker.double_click_time, 640u);
    EXPECT_EQ(tracker.double_click_max_dx, 2);
    EXPECT_EQ(tracker.double_click_max_dy, 3);
    EXPECT_EQ(tracker.drag_threshold, 5);
    EXPECT_FALSE(tracker.button_down || tracker.click_pending || tracker.dragged);
}

TEST(MouseGestureTrackerTest, ReleaseWithoutPressOnlyResetsTheButton) {
    MouseGestureTracker tracker = make_gesture_tracker(500, 4, 4);
    tracker.feed(Kind::LeftDown, 1, 1, 0);
    tracker.feed(Kind::LeftUp, 1, 1, 10);  // a pending click
    MouseGestureTracker before = tracker;
    // Taken as a click, this release at 9,9 would replace the pending one at 1,1, and the click
    // from 30 to 40 would be too far away to complete a double-click.
    tracker.feed(Kind::LeftUp, 9, 9, 20);
    EXPECT_EQ(tracker, before);  // the pending click survives
    EXPECT_EQ(tracker.feed(Kind::LeftDown, 1, 1, 30).kind, MouseGestureKind::None);
    EXPECT_EQ(tracker.feed(Kind::LeftUp, 1, 1, 40).kind, MouseGestureKind::DoubleClick);
}

}  // namespace
}  // namespace velnara::capture
