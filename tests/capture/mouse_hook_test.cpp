/*
 * Runs start_mouse_hook against a simulated hook and checks the path from a mouse event to a
 * received gesture, and how that path closes. Events of the installed hook go to the tracker in
 * the shared MouseHookState, whose sender passes finished gestures to the queue in the returned
 * MouseHookStart. The state outlives a start, so a start that fails or ends has to leave it
 * without a sender. Because the hook thread runs on its own, tests wait for a gesture or for the
 * hook to go idle before they look at shared state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/desktop/sim/sim_mouse_hook.hpp"
#include "capture/mouse_hook_state.hpp"
#include "platform/thread_name.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::MouseMessage;
using desktop::Point;
using desktop::sim::SimDesktop;
using desktop::sim::SimMouseHook;
using Clock = std::chrono::steady_clock;

// Generous: the hook thread runs on its own, and CI machines can be slow.
constexpr auto patience = 10s;

// The members are public because the functions in the failure table take the fixture and arrange
// through it.
class MouseHookTest : public ::testing::Test {
  public:
    void SetUp() override {
        desktop = SimDesktop::create();
        platform = desktop->desktop();
        mouse = std::make_shared<SimMouseHook>(platform.clock);
        // The fixture keeps its own pointer, so the hook's counts can still be read when a case
        // sets platform.mouse_hook to null.
        platform.mouse_hook = mouse;
        state = init_gesture_state(*platform.windows);
    }
    void TearDown() override { mouse->release_held_installs(); }

    std::shared_ptr<SimDesktop> desktop;
    desktop::Desktop platform;
    std::shared_ptr<SimMouseHook> mouse;
    std::shared_ptr<MouseHookState> state;
};

TEST_F(MouseHookTest, GesturesOfTheInstalledHookReachTheQueueInOrder) {
    MouseHookStart hook = start_mouse_hook(platform, state);
    ASSERT_TRUE(hook.gestures.has_value()) << hook.gestures.error().message;
    EXPECT_EQ(platform::thread_name(hook.thread.get_id()), mouse_hook_thread_name);
    EXPECT_TRUE(state->has_sender());

    mouse->drag({10, 10}, {60, 40});
    mouse->double_click({5, 5});
    auto first = hook.gestures->receive_until(Clock::now() + patience);
    auto second = hook.gestures->receive_until(Clock::now() + patience);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, (MouseGesture{10, 10, 60, 40, MouseGestureKind::Drag}));
    EXPECT_EQ(*second, (MouseGesture{5, 5, 5, 5, MouseGestureKind::DoubleClick}));
}

TEST_F(MouseHookTest, OtherEventsPassThroughWithoutTouchingTheTracker) {
    MouseHookStart hook = start_mouse_hook(platform, state);
    ASSERT_TRUE(hook.gestures.has_value());
    const MouseGestureTracker before = state->tracker();
    mouse->set_next_hook_result(7);  // a later hook in the chain swallowed the event

    mouse->post(MouseMessage::RightButtonDown, {0, 0});
    mouse->post(MouseMessage::MouseMove, {40, 0});  // button up: nothing
    mouse->post(MouseMessage::RightButtonUp, {40, 0});
    mouse->post(MouseMessage::MiddleButtonDown, {0, 0});
    mouse->post(MouseMessage::MiddleButtonUp, {40, 0});
    mouse->post(MouseMessage::MouseWheel, {40, 0});
    // A negative code or a missing event must not be read.
    mouse->post_raw(-1, MouseMessage::LeftButtonDown, desktop::MouseHookEvent{{0, 0}, 0});
    mouse->post_raw(0, MouseMessage::LeftButtonDown, std::nullopt);
    // Had the press with code -1 been read, this release 40 px away would complete a drag.
    mouse->post(MouseMessage::LeftButtonUp, {40, 0});  // a release without a press the hook saw
    ASSERT_TRUE(mouse->wait_idle(patience));

    EXPECT_EQ(state->tracker(), before);
    // A deadline of now only polls. TimedOut rather than Closed also shows that the queue is still
    // open.
    EXPECT_EQ(hook.gestures->receive_until(Clock::now()).error(), WaitEnd::TimedOut);
    // Six posts, two raw events and the last release make nine. Each is passed on and returns the
    // next hook's 7, the two that must not be read included.
    EXPECT_EQ(mouse->next_hook_calls(), 9u);
    EXPECT_EQ(mouse->hook_results(), std::vector<std::intptr_t>(9, 7));
}

TEST_F(MouseHookTest, FailuresToStartLeaveNoGestures) {
    struct Case {
        std::string name;
        std::function<void(MouseHookTest&)> arrange;
    };
    const std::vector<Case> cases{
        {"no module handle",
         [](MouseHookTest& t) {
             t.mouse->fail_module_handle(desktop::win32_error::access_denied);
         }},
        {"hook refused",
         [](MouseHookTest& t) { t.mouse->fail_install(desktop::Win32Error{1428}); }},
        {"no thread",
         [](MouseHookTest& t) {
             t.desktop->fail({desktop::sim::Call::StartThread, mouse_hook_thread_name, 8});
         }},
        {"no hook facility", [](MouseHookTest& t) { t.platform.mouse_hook = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh desktop, hook and state, so that a failure arranged by one
        // cannot carry over into the next.
        SetUp();
        c.arrange(*this);
        MouseHookStart hook = start_mouse_hook(platform, state);
        ASSERT_FALSE(hook.gestures.has_value());
        EXPECT_EQ(domain::serialize_selection_unavailable(hook.gestures.error()),
                  R"({"reason":"accessDenied","message":)"
                  R"("The desktop could not access the selected text in this application."})");
        EXPECT_FALSE(state->has_sender());
        EXPECT_EQ(mouse->installed_hooks(), 0u);
    }
}

TEST_F(MouseHookTest, AHookInstalledTooLateDropsItsGestures) {
    // The hold far outlasts the 100 ms allowed for the start, which therefore gives up while the
    // install is still waiting. The test lifts the hold by hand below.
    mouse->hold_install(60s);
    const auto started = Clock::now();
    MouseHookStart hook = start_mouse_hook(platform, state, 100ms);
    EXPECT_GE(Clock::now() - started, 100ms);
    ASSERT_FALSE(hook.gestures.has_value());
    EXPECT_EQ(hook.gestures.error().reason, domain::SelectionUnavailableReason::AccessDenied);

    // The hook goes in after all; its first gesture finds nobody waiting and
    // it stops sending, but keeps passing every event on.
    mouse->release_held_installs();
    ASSERT_TRUE(mouse->wait_installed(patience));
    mouse->drag({0, 0}, {30, 0});
    mouse->drag({0, 0}, {30, 0});
    ASSERT_TRUE(mouse->wait_idle(patience));
    EXPECT_FALSE(state->has_sender());
    // A drag is a press, a move and a release, so two drags make six events.
    EXPECT_EQ(mouse->next_hook_calls(), 6u);

    hook = MouseHookStart{std::unexpected(domain::SelectionUnavailable{}),
                          {}};  // ends and joins the thread
    EXPECT_EQ(mouse->installed_hooks(), 0u);
}

TEST_F(MouseHookTest, AnEndedMessageLoopClosesTheQueue) {
    MouseHookStart hook = start_mouse_hook(platform, state);
    ASSERT_TRUE(hook.gestures.has_value());
    mouse->fail_message_loop();
    // Closed, not TimedOut: the receiver learns that no gesture can come any more without waiting
    // out its deadline.
    EXPECT_EQ(hook.gestures->receive_until(Clock::now() + patience).error(), WaitEnd::Closed);
    EXPECT_FALSE(state->has_sender());
    // The hook is certain to be gone only once its thread has ended, so the join comes before the
    // count.
    hook.thread.join();
    EXPECT_EQ(mouse->installed_hooks(), 0u);
}

// One state serves all forty rounds, so a sender left behind by one would meet the next start.
// Every second round posts a drag that nobody receives, so the thread also has to end with a
// gesture unread or on its way.
TEST_F(MouseHookTest, DroppingTheStartEndsTheThreadEveryTime) {
    for (int i = 0; i < 40; ++i) {
        {
            MouseHookStart hook = start_mouse_hook(platform, state);
            ASSERT_TRUE(hook.gestures.has_value());
            if (i % 2 == 0)
                mouse->drag({0, 0}, {9, 9});
        }
        ASSERT_EQ(mouse->installed_hooks(), 0u);
        ASSERT_FALSE(state->has_sender());
    }
    EXPECT_EQ(mouse->install_count(), 40u);
}

}  // namespace
}  // namespace velnara::capture
