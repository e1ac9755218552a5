/*
 * Drives a selection runtime from a capture request down to a scripted desktop and checks what
 * comes back: text, anchor, serialized form, debounce time and failures. Failures injected with
 * fail() go in before the runtime starts, so that they can hit the worker's own start as well as a
 * later request. Requests are served by one worker, so a blocked one holds up those queued behind
 * it. Debouncing works on the millisecond value each test passes in, while the waits are measured
 * in real time.
 */
#include "capture/selection_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::sim::Call;
using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;
using Clock = std::chrono::steady_clock;

// Element and window "rect" values are edges (left, top, right, bottom), but "rectangles" of a
// selection are x, y, width, height: [10, 50, 80, 16] spans 10 to 90 across and 50 to 66 down.
constexpr char notes_desktop[] = R"({
  "clock": {"startMs": 1700000000000},
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Program Files\\Notes\\notes.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]}],
  "elements": [{"id": "frame", "window": 10, "name": "Notes", "rect": [0, 0, 800, 600]},
               {"id": "body", "parent": "frame", "name": "Body", "rect": [0, 40, 800, 600], "textPattern": true,
                "selection": [{"text": "hello world", "rectangles": [10, 50, 80, 16]}]}],
  "foreground": 10,
  "focus": "body",
  "cursor": [100, 58]
})";

class SelectionRuntimeTest : public ::testing::Test {
  protected:
    // Loads the desktop without starting the runtime, which leaves a test room to script failures
    // first.
    void SetUp() override { desktop = test::load_desktop_script(notes_desktop); }
    // Returns void because ASSERT_TRUE leaves the function with a bare return.
    void start() {
        auto started = SelectionRuntime::start(desktop->desktop());
        ASSERT_TRUE(started.has_value());
        runtime = *started;
    }
    void TearDown() override {
        // Ends any scripted block still running before the members are destroyed, so a worker does
        // not sit out the rest of its delay.
        if (desktop)
            desktop->release_blocked_calls();
    }

    // Declared before the runtime, so the fixture lets go of the runtime first.
    std::shared_ptr<SimDesktop> desktop;
    std::shared_ptr<SelectionRuntime> runtime;
    domain::CapturePreferences preferences;
};

TEST_F(SelectionRuntimeTest, ManualCaptureThroughTheWorker) {
    start();
    auto captured = runtime->capture(preferences, false, MouseGesture{}, 5);
    ASSERT_TRUE(captured.has_value()) << captured.error().message;
    EXPECT_EQ(captured->context.selection, "hello world");
    EXPECT_EQ(captured->context.context, "");
    // The capture time comes from the desktop's clock, not from the 5 passed to capture().
    EXPECT_EQ(captured->context.captured_at_ms, 1'700'000'000'000);
    EXPECT_EQ(captured->anchor, (AnchorRect{10, 50, 90, 66}));
    // The id differs from run to run, so it is spliced in from the result; everything else, key
    // order included, must match exactly.
    EXPECT_EQ(
        domain::serialize_selection_captured(*captured),
        R"({"context":{"id":")" + captured->context.id.to_string() +
            R"(","selection":"hello world","context":"","sourceApplication":{"executable":"notes.exe",)"
            R"("displayName":"Body","windowTitle":"Draft - Notes"},"capturedAtMs":1700000000000},)"
            R"("anchor":{"left":10,"top":50,"right":90,"bottom":66}})");
    // Manual captures leave the debounce time alone.
    EXPECT_EQ(runtime->last_automatic_capture_ms(), std::nullopt);
}

TEST_F(SelectionRuntimeTest, GesturelessAutomaticCapturesAreDebouncedAfterSuccessOnly) {
    start();
    ASSERT_TRUE(runtime->capture(preferences, true, MouseGesture{}, 10'000).has_value());
    EXPECT_EQ(runtime->last_automatic_capture_ms(), 10'000);

    const std::size_t asked = desktop->call_count(Call::GetForegroundWindow);
    // 299 ms after the success at 10'000 is still too early.
    auto early = runtime->capture(preferences, true, MouseGesture{}, 10'299);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message, "Automatic selection capture was debounced.");
    EXPECT_EQ(desktop->call_count(Call::GetForegroundWindow), asked);  // the worker was not asked
    // A gesture is never debounced.
    EXPECT_TRUE(runtime->capture(preferences, true,
                                 MouseGesture{1, 1, 50, 60, MouseGestureKind::Drag}, 10'299));

    // Three spaces count as an empty selection, which gives a failure from the worker itself.
    desktop->set_selection("body", {RangeSpec{"   ", {}}});
    // 301 ms after 10'299, so this request passes the debounce and reaches the worker.
    auto failed = runtime->capture(preferences, true, MouseGesture{}, 10'600);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().reason, Reason::EmptySelection);
    // The failure did not move the time: 10'601 is still 302 ms after the last success.
    auto right_after = runtime->capture(preferences, true, MouseGesture{}, 10'601);
    EXPECT_EQ(right_after.error().reason, Reason::EmptySelection);
    // The gesture capture skipped the debounce check but still moved the time from 10'000 to
    // 10'299.
    EXPECT_EQ(runtime->last_automatic_capture_ms(), 10'299);
}

TEST_F(SelectionRuntimeTest, AutomaticGestureSetsTheAnchor) {
    start();
    auto captured = runtime->capture(preferences, true,
                                     MouseGesture{100, 200, 40, 260, MouseGestureKind::Drag}, 1);
    ASSERT_TRUE(captured.has_value());
    // The box covers both end points whatever the drag direction, with right and bottom exclusive:
    // x runs from min(100, 40) = 40 to 100 + 1, y from 200 to 260 + 1.
    EXPECT_EQ(captured->anchor, (AnchorRect{40, 200, 101, 261}));
}

TEST_F(SelectionRuntimeTest, ApplicationDeniedByDisplayNameIsNeverAnotherFailure) {
    // The display name is known only once the text is read; the selection is
    // also over the limit, which must not be what the user is told.
    start();
    // Matches the display name "Body" despite the different case; the executable, notes.exe, is
    // not on the list.
    preferences.application_denylist = {"body"};
    preferences.max_selection_characters = 3;
    auto captured = runtime->capture(preferences, false, MouseGesture{}, 1);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().reason, Reason::DeniedApplication);
}

TEST_F(SelectionRuntimeTest, BlockedWorkerTimesCallersOutAndServesTheNextRequest) {
    // Holds the first focus query for up to 5 s without giving it an error code; later ones run
    // normally.
    desktop->fail({Call::GetFocusedElement, std::nullopt, std::nullopt, 1, 5s});
    start();

    const auto manual_start = Clock::now();
    // The lambda uses locals by reference. Should an ASSERT leave the test early, the future from
    // std::async waits for the thread in its destructor, before those locals go.
    auto manual = std::async(std::launch::async, [&] {
        auto result = runtime->capture(preferences, false, MouseGesture{}, 1);
        return std::make_pair(result, Clock::now() - manual_start);
    });
    // Wait until the worker has made the blocking call; otherwise the automatic capture could get
    // in first and be answered.
    while (desktop->call_count(Call::GetFocusedElement) == 0)
        std::this_thread::sleep_for(1ms);

    // Queued behind the blocked capture, a gesture-less automatic capture waits 2 s.
    const auto automatic_start = Clock::now();
    auto automatic = runtime->capture(preferences, true, MouseGesture{}, 1);
    const auto automatic_waited = Clock::now() - automatic_start;
    ASSERT_FALSE(automatic.has_value());
    EXPECT_EQ(automatic.error().message, "Selection capture timed out.");
    // The lower bound leaves 10 ms of timer slack; the upper one stays below the longer wait of a
    // manual capture, so the two limits cannot be confused.
    EXPECT_GE(automatic_waited, 1990ms);
    EXPECT_LT(automatic_waited, 3500ms);

    auto [manual_result, manual_waited] = manual.get();
    ASSERT_FALSE(manual_result.has_value());
    EXPECT_EQ(manual_result.error().reason, Reason::TimedOut);
    // A manual capture waits about 4.2 s, again with 10 ms of slack.
    EXPECT_GE(manual_waited, 4190ms);
    EXPECT_LT(manual_waited, 5s);  // still blocked then: the worker could not have answered

    // The worker finishes the abandoned requests (their replies are dropped) and goes on.
    desktop->release_blocked_calls();
    auto next = runtime->capture(preferences, false, MouseGesture{}, 1);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->context.selection, "hello world");
}

TEST_F(SelectionRuntimeTest, FailedWorkerStartFailsEveryRequestAtOnce) {
    // Either step of the worker's setup may fail. The runtime still starts, and the failure is
    // handed to each request instead.
    for (Call call : {Call::CoInitializeEx, Call::CreateUiAutomation}) {
        // Each round needs a fresh desktop, without the failure scripted for the previous one.
        SetUp();
        // The count of -1 keeps the failure in force for every call, where 1 would use it up.
        desktop->fail({call, std::nullopt, 0x80004005u, -1, {}});
        start();
        const auto begin = Clock::now();
        auto captured = runtime->capture(preferences, false, MouseGesture{}, 1);
        // No capture issued this random id, yet the answer is the failed start, not an unknown
        // target.
        auto replaced =
            runtime->backend().replace_selection("answer", json::Uuid::generate_v4(), true);
        auto copied = runtime->backend().copy_text("answer");
        // Well under the 2 s and 4.2 s waits, so the requests were answered rather than timed out.
        EXPECT_LT(Clock::now() - begin, 1s);
        ASSERT_FALSE(captured.has_value());
        ASSERT_FALSE(replaced.has_value());
        ASSERT_FALSE(copied.has_value());
        for (const domain::SelectionUnavailable* failure :
             {&captured.error(), &replaced.error(), &copied.error()}) {
            EXPECT_EQ(failure->reason, Reason::AccessDenied);
            EXPECT_EQ(failure->message,
                      "The desktop could not access the selected text in this application.");
        }
        // Let go of this round's runtime before SetUp replaces the desktop it runs on.
        runtime.reset();
    }
}

TEST_F(SelectionRuntimeTest, WorkerThreadThatCannotBeCreatedStopsTheStart) {
    // Unlike a failed setup inside the worker, a thread that never exists fails start() itself,
    // and the system's code 11 is passed through.
    desktop->fail({Call::StartThread, "velnara-capture", 11u, -1, {}});
    auto started = SelectionRuntime::start(desktop->desktop());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, "failed to create the accessibility worker");
    EXPECT_EQ(started.error().code, desktop::Win32Error{11});
}

// Tied to the content of the example script: changing its selected text or source application
// means changing these expectations.
TEST(SelectionRuntimeExample, ExampleDesktopHasASelectionToCapture) {
    auto desktop = SimDesktop::from_script_file(VELNARA_SOURCE_DIR
                                                "/src/capture/desktop/sim/example_desktop.json");
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    auto runtime = SelectionRuntime::start((*desktop)->desktop());
    ASSERT_TRUE(runtime.has_value());
    auto captured = (*runtime)->capture(domain::CapturePreferences{}, false, MouseGesture{}, 1);
    ASSERT_TRUE(captured.has_value()) << captured.error().message;
    EXPECT_EQ(captured->context.selection, "The release moves to the second week of June.");
    EXPECT_EQ(captured->context.source_application->executable, "notes.exe");
}

}  // namespace
}  // namespace velnara::capture
