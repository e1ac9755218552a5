// Placing the toolbar beside a selection, showing the chat window, and the
// window and application commands, on the headless host.

#include "shell/window_control.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host/headless/headless_host.hpp"

namespace velnara::shell {
namespace {

using host::HeadlessHost;
using host::Point;
using host::Rect;

constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

// Fields other than the selection text and the anchor keep their defaults, since the tests below
// vary nothing but the anchor.
domain::SelectionCaptured captured_at(domain::AnchorRect anchor) {
    domain::SelectionCaptured captured;
    captured.context.selection = "hello";
    captured.anchor = anchor;
    return captured;
}

// The expected points follow from a toolbar 380 wide and 52 high: x is left + (width - 380) / 2,
// and y is top - 60, or bottom + 8 when top - 60 lies above the work area. Both are then clamped
// into the work area.
TEST(ToolbarPosition, AboveBelowCentredAndClampedIntoTheWorkArea) {
    const Rect work{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        domain::AnchorRect anchor;
        Rect work_area;
        Point expected;
    };
    // In the first row x is 100 + (200 - 380) / 2 = 10 and y is 500 - 60 = 440. At the right edge
    // 1660 is pulled back to 1920 - 380 = 1540, and on the taskbar 990 becomes 1040 - 52 = 988.
    // Where the toolbar does not fit, the left or top edge wins: in 50..350 the upper bound would
    // be -30, yet x is 50. Halving truncates toward zero, so width 379 shifts by 0 and width 377
    // by -1.
    const Case cases[] = {
        {"above and centred", {100, 500, 300, 520}, work, {10, 440}},
        {"no room above: below", {100, 40, 300, 60}, work, {10, 68}},
        {"exactly room above", {100, 60, 300, 80}, work, {10, 0}},
        {"right edge", {1800, 500, 1900, 520}, work, {1540, 440}},
        {"left edge", {0, 500, 20, 520}, work, {0, 440}},
        {"on the taskbar", {100, 1050, 300, 1070}, work, {10, 988}},
        {"work area narrower than the toolbar",
         {100, 500, 300, 520},
         {50, 0, 350, 1040},
         {50, 440}},
        {"work area lower than the toolbar", {100, 500, 300, 520}, {0, 400, 1920, 430}, {10, 400}},
        {"width 379 truncates to 0", {500, 500, 879, 520}, work, {500, 440}},
        {"width 377 gives left - 1", {500, 500, 877, 520}, work, {499, 440}},
        {"second monitor left of the first",
         {-1500, 300, -1400, 320},
         {-1920, 0, 0, 1040},
         {-1640, 240}},
    };
    for (const Case& c : cases) {
        // The name labels the failure message, and a failed row does not stop the later ones.
        EXPECT_EQ(toolbar_position(c.anchor, c.work_area), c.expected) << c.name;
    }
}

// In the second check the width is capped at 2147483647, so the shift is 1073741633 and x is
// -1073742015. In the third a width of 10 asks for a shift of -185 from the lowest value, and x
// stays at that value.
TEST(ToolbarPosition, SaturatesInsteadOfWrapping) {
    const Rect whole{i32_min, i32_min, i32_max, i32_max};
    // top - 60 would wrap to a large positive value and put the toolbar at the bottom.
    EXPECT_EQ(
        toolbar_position({0, i32_min + 10, 380, i32_min + 30}, {0, i32_min, 1000, i32_min + 2000})
            .y,
        i32_min);
    // right - left overflows: the width saturates, and so does the centring.
    EXPECT_EQ(toolbar_position({i32_min, 0, i32_max, 100}, whole).x, i32_min + (i32_max - 380) / 2);
    // left + (width - 380) / 2 below the range would wrap to the far right.
    EXPECT_EQ(toolbar_position({i32_min, 0, i32_min + 10, 20}, whole).x, i32_min);
}

// GoogleTest builds a new fixture for each test, so moves, armed failures and closed windows do
// not carry over. The tests count on the host starting with a "chat" and a "toolbar" window.
class WindowControl : public ::testing::Test {
  protected:
    HeadlessHost host;
};

TEST_F(WindowControl, PlacesTheToolbarAndShowsItWithoutFocus) {
    // Chat takes the focus first, so the last check can tell whether showing the toolbar took it
    // away.
    ASSERT_TRUE(host.focus_window("chat").has_value());
    ASSERT_TRUE(place_toolbar(host, captured_at({100, 500, 300, 520})).has_value());
    const auto toolbar = host.window("toolbar").value();
    EXPECT_EQ(toolbar.position, (Point{10, 440}));
    EXPECT_TRUE(toolbar.visible);
    EXPECT_EQ(toolbar.inactive_shows, 1);
    EXPECT_FALSE(toolbar.focused);
    EXPECT_TRUE(host.window("chat")->focused);
}

TEST_F(WindowControl, UsesTheWorkAreaOfTheMonitorThatContainsTheCentre) {
    // Each entry holds a monitor's bounds and then its work area, which is 40 shorter at the
    // bottom of the first and 30 at the top of the second.
    host.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                       {{1920, 0, 3840, 1080}, {1920, 30, 3840, 1080}}});
    // Centre (1919.5, 510) is on the first monitor, though the anchor reaches the second.
    ASSERT_TRUE(place_toolbar(host, captured_at({1900, 500, 1939, 520})).has_value());
    // Centring gives 1900 + (39 - 380) / 2 = 1730, which the first monitor's right edge pulls back
    // to 1540. The second monitor would have given 1920.
    EXPECT_EQ(host.window("toolbar")->position, (Point{1540, 440}));
    // Centre (1920, 45) is on the second, whose work area starts at y 30: no room above.
    ASSERT_TRUE(place_toolbar(host, captured_at({1900, 40, 1940, 50})).has_value());
    // Here 40 - 60 = -20 lies above 30, so y is 50 + 8 = 58, and x is raised from 1730 to the left
    // edge at 1920.
    EXPECT_EQ(host.window("toolbar")->position, (Point{1920, 58}));
}

TEST_F(WindowControl, CentreOutsideEveryMonitorShowsTheToolbarWhereItWas) {
    ASSERT_TRUE(host.set_window_position("toolbar", {77, 88}).has_value());
    // The centre is (5050, 5010). Finding no monitor there is not an error: the move is skipped
    // and the toolbar is still shown.
    ASSERT_TRUE(place_toolbar(host, captured_at({5000, 5000, 5100, 5020})).has_value());
    const auto toolbar = host.window("toolbar").value();
    EXPECT_EQ(toolbar.position, (Point{77, 88}));
    EXPECT_TRUE(toolbar.visible);
}

// Placement looks up the monitor, moves the window, then shows it. An armed failure is spent by
// one call, so each block gets one step further than the block before.
TEST_F(WindowControl, FailuresAreReturnedAndStopThePlacement) {
    const auto anchor = captured_at({100, 500, 300, 520});
    host.fail("monitor_at", "no monitors");
    EXPECT_EQ(place_toolbar(host, anchor).error().message, "no monitors");
    EXPECT_EQ(host.window("toolbar")->position, (Point{0, 0}));
    EXPECT_FALSE(host.window("toolbar")->visible);

    host.fail("set_window_position", "cannot move");
    EXPECT_EQ(place_toolbar(host, anchor).error().message, "cannot move");
    EXPECT_FALSE(host.window("toolbar")->visible);

    host.fail("show_window_inactive", "cannot show");
    EXPECT_EQ(place_toolbar(host, anchor).error().message, "cannot show");
    // A move that succeeded is not undone when showing fails.
    EXPECT_EQ(host.window("toolbar")->position, (Point{10, 440}));
    EXPECT_FALSE(host.window("toolbar")->visible);

    // Without a toolbar window there is nothing to place.
    host.close_window("toolbar");
    EXPECT_TRUE(place_toolbar(host, anchor).has_value());
}

TEST_F(WindowControl, ShowChatWindowFocusesEvenWhenShowingFails) {
    show_chat_window(host);
    EXPECT_TRUE(host.window("chat")->visible);
    EXPECT_TRUE(host.window("chat")->focused);

    // Hiding the window again makes the next visibility check depend on the failed show, not on
    // the earlier successful one.
    ASSERT_TRUE(host.hide_window("chat").has_value());
    host.fail("show_window", "cannot show");
    show_chat_window(host);
    EXPECT_FALSE(host.window("chat")->visible);
    EXPECT_TRUE(host.window("chat")->focused);

    host.close_window("chat");
    show_chat_window(host);  // nothing to show, nothing reported
}

TEST_F(WindowControl, WindowCommandsAndTheirFailures) {
    using commands::CommandError;
    // show_chat: visible and focused.
    ASSERT_TRUE(show_chat(host).has_value());
    EXPECT_TRUE(host.window("chat")->visible);
    EXPECT_TRUE(host.window("chat")->focused);
    // The host's own text "x" is dropped. Callers get the command's fixed error, which is the same
    // whether showing or focusing failed.
    host.fail("show_window", "x");
    EXPECT_EQ(show_chat(host).error(), CommandError::chat_window_not_shown());
    host.fail("focus_window", "x");
    EXPECT_EQ(show_chat(host).error(), CommandError::chat_window_not_shown());

    // hide_chat_to_tray: hidden through the host.
    ASSERT_TRUE(hide_chat_to_tray(host).has_value());
    EXPECT_FALSE(host.window("chat")->visible);
    host.fail("hide_window", "x");
    EXPECT_EQ(hide_chat_to_tray(host).error(), CommandError::chat_window_not_hidden());

    // hide_toolbar.
    ASSERT_TRUE(place_toolbar(host, captured_at({100, 500, 300, 520})).has_value());
    ASSERT_TRUE(hide_toolbar(host).has_value());
    EXPECT_FALSE(host.window("toolbar")->visible);
    host.fail("hide_window", "x");
    EXPECT_EQ(hide_toolbar(host).error(), CommandError::toolbar_not_hidden());

    // Closed windows are gone for good.
    host.close_window("toolbar");
    host.close_window("chat");
    // A missing window has its own error, distinct from a hide that the host refused.
    EXPECT_EQ(hide_toolbar(host).error(), CommandError::toolbar_unavailable());
    EXPECT_EQ(hide_toolbar(host).error().message, "The selection toolbar is unavailable.");
    EXPECT_EQ(show_chat(host).error(), CommandError::chat_window_unavailable());
    EXPECT_EQ(hide_chat_to_tray(host).error(), CommandError::chat_window_unavailable());
}

TEST_F(WindowControl, ExitAndRestart) {
    // The headless host records the exit instead of ending the process, so the test can go on to
    // the restart. An exit must not count as a restart request.
    exit_application(host);
    EXPECT_EQ(host.exit_code(), 0);
    EXPECT_EQ(host.restart_requests(), 0);
    restart_application(host);
    EXPECT_EQ(host.restart_requests(), 1);
}

}  // namespace
}  // namespace velnara::shell
