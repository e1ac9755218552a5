// The worker's fallbacks after UI Automation: the IAccessible2 helper with its
// one-at-a-time flag, then the clipboard helper, and what the worker makes of
// their answers.

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "capture/capture_failures.hpp"
#include "capture/clipboard_capture.hpp"
#include "capture/desktop/sim/sim_accessible.hpp"
#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/uia_worker.hpp"
#include "sim_resources.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::sim::Call;
using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;

// Reader's body has no text pattern, so UI Automation finds nothing; its
// accessible document has "hello" selected, and Ctrl+C copies "copied words".
constexpr char reader_desktop[] = R"({
  "clock": {"startMs": 1700000000000},
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Apps\\reader.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Reader", "rect": [0, 0, 800, 600]}],
  "elements": [{"id": "body", "window": 10, "name": "Body", "rect": [0, 40, 800, 600],
                "selection": [{"text": "copied words"}]}],
  "accessibles": [{"id": "client", "window": 10},
                  {"id": "doc", "parent": "client", "text": "hello there", "selections": [[0, 5]],
                   "characterBox": [100, 200, 10, 20]}],
  "foreground": 10,
  "focus": "body",
  "cursor": [120, 60]
})";

class UiaFallbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop = test::load_desktop_script(reader_desktop);
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
        request = CaptureRequest{};
        request.max_selection_characters = 18000;
        request.clipboard_fallback = true;
    }
    void TearDown() override { testing::expect_resources_released(*desktop); }

    CaptureReply capture() { return worker->capture(request); }
    void copy_text(std::string text) {
        desktop::sim::ProcessSpec reader{200, "C:\\Apps\\reader.exe", {}, {}};
        reader.on_copy.text = std::move(text);
        desktop->add_process(reader);
    }

    std::shared_ptr<SimDesktop> desktop;
    std::unique_ptr<UiaWorker> worker;
    CaptureRequest request;
};

TEST_F(UiaFallbackTest, Ia2TextIsCapturedBeforeTheClipboardIsTouched) {
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "hello");
    EXPECT_EQ(reply->rect, (AnchorRect{100, 200, 150, 220}));
    EXPECT_EQ(reply->source_application,
              (domain::SourceApplication{"reader.exe", std::nullopt, "Reader"}));
    EXPECT_EQ(reply->process_id, 200u);
    EXPECT_FALSE(reply->warning.has_value());
    EXPECT_TRUE(desktop->sent_inputs().empty());
    const CaptureTarget* target = worker->targets().find(reply->id);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->text, "hello");
    EXPECT_EQ(target->element, nullptr);
    EXPECT_EQ(target->range, nullptr);
    EXPECT_EQ(target->window, 10u);
    EXPECT_FALSE(worker->ia2_busy()->load());  // cleared before the helper answered
}

TEST_F(UiaFallbackTest, RunningHelperTimesTheStepOutAndTheClipboardFollows) {
    worker->ia2_busy()->store(true);  // a helper of an earlier capture is still at work
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "copied words");
    EXPECT_EQ(reply->rect, (AnchorRect{0, 0, 800, 600}));  // no pointer gesture: the window
    EXPECT_EQ(reply->source_application->display_name, "Body");
    EXPECT_EQ(desktop->call_count(Call::AccessibleObjectFromWindow), 0u);  // no second helper
    const CaptureTarget* target = worker->targets().find(reply->id);
    ASSERT_NE(target, nullptr);
    EXPECT_NE(target->element, nullptr);
    EXPECT_EQ(target->range, nullptr);

    // Without the clipboard fallback the step's time-out is the answer.
    request.clipboard_fallback = false;
    reply = capture();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), capture_timed_out_failure());
    EXPECT_TRUE(worker->ia2_busy()->load());
    worker->ia2_busy()->store(false);
}

TEST_F(UiaFallbackTest, GesturelessAutomaticCaptureSkipsIa2ButMayCopy) {
    request.automatic = true;
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "copied words");
    EXPECT_EQ(desktop->call_count(Call::AccessibleObjectFromWindow), 0u);

    // With a gesture the helper runs.
    request.gesture = MouseGesture{100, 205, 120, 210, MouseGestureKind::Drag};
    reply = capture();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->selection, "hello");
}

TEST_F(UiaFallbackTest, Ia2FailuresOutsideTheMaskAreFinal) {
    desktop->accessibility().set_state("doc", 0x2000'0000u);
    EXPECT_EQ(capture().error(), protected_field_failure());
    EXPECT_TRUE(desktop->sent_inputs().empty());

    // A helper that cannot be started: accessDenied, and the flag is free again.
    SetUp();
    desktop->fail({Call::StartThread, ia2_capture_thread_name, 11u, 1, {}});
    EXPECT_EQ(capture().error(), access_denied_failure());
    EXPECT_FALSE(worker->ia2_busy()->load());
    EXPECT_TRUE(desktop->sent_inputs().empty());
    // The next capture may start one.
    EXPECT_EQ(capture()->selection, "hello");
}

TEST_F(UiaFallbackTest, ClipboardIsUsedOnlyWhereTheKeysReachTheTarget) {
    desktop->accessibility().remove("client");  // IAccessible2 finds nothing either
    // No element, and the cursor outside the window: the keys could land anywhere.
    desktop->set_focus(std::nullopt);
    desktop->set_cursor(desktop::Point{2000, 2000});
    EXPECT_EQ(capture().error(), no_text_pattern_error());
    EXPECT_TRUE(desktop->sent_inputs().empty());

    // The cursor over the window gives the element under it.
    desktop->set_cursor(desktop::Point{300, 300});
    copy_text("copied words");  // with nothing focused, the application is told what it copies
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "copied words");

    // The user did not allow it.
    request.clipboard_fallback = false;
    EXPECT_EQ(capture().error(), no_text_pattern_error());
}

// A copied text has no box of its own: the pointer is its anchor when the
// selection was made with it, else the caret's box, else the window's
// rectangle, else the element's; without any, the capture fails.
TEST_F(UiaFallbackTest, ClipboardRectangleIsThePointerOnlyForAPointerSelection) {
    desktop->accessibility().remove("client");
    constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
    // A window that reaches the edge of the coordinates, so that the pointer is inside it.
    desktop->add_window({10, 200, std::nullopt, "Reader", true, {0, 0, i32_max, 600}});
    desktop->set_cursor(desktop::Point{i32_max, 60});
    request.gesture = MouseGesture{i32_max - 40, 60, i32_max, 60, MouseGestureKind::Drag};
    EXPECT_EQ(capture()->rect, (AnchorRect{i32_max - 1, 59, i32_max, 61}));
    request.gesture = MouseGesture{};
    desktop->add_window({10, 200, std::nullopt, "Reader", true, {0, 0, 800, 600}});

    // A keyboard selection: the caret's box, wherever the pointer rests.
    desktop::sim::ElementSpec body{"body",
                                   std::nullopt,
                                   10u,
                                   std::nullopt,
                                   "Body",
                                   false,
                                   {0, 40, 800, 600},
                                   false,
                                   {RangeSpec{"copied words", {}}},
                                   desktop::Rect{300, 100, 302, 120}};
    desktop->add_element(body);
    EXPECT_EQ(capture()->rect, (AnchorRect{300, 100, 302, 120}));
    body.caret.reset();
    desktop->add_element(body);
    EXPECT_EQ(capture()->rect, (AnchorRect{0, 0, 800, 600}));

    // A window without a known extent: the element; then nothing.
    desktop->add_window({10, 200, std::nullopt, "Reader", true, {0, 0, 0, 0}});
    desktop->set_cursor(std::nullopt);
    EXPECT_EQ(capture()->rect, (AnchorRect{0, 40, 800, 600}));
    body.rect = {5, 5, 5, 90};
    desktop->add_element(body);
    EXPECT_EQ(capture().error(), missing_bounds_failure());
}

TEST_F(UiaFallbackTest, WhatTheClipboardHelperGivesIsPassedOn) {
    desktop->accessibility().remove("client");

    copy_text(" \n\t ");
    EXPECT_EQ(capture().error(), nothing_copied_failure());

    // Its warning travels with the outcome.
    copy_text(" spaced ");
    desktop->fail(
        {Call::EmptyClipboard, std::nullopt, 8u, 1, {}});  // the restore of the empty clipboard
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, " spaced ");
    ASSERT_TRUE(reply->warning.has_value());
    EXPECT_EQ(reply->warning->message,
              "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [restore (0x80070008)]。");

    // Its failures are final, diagnostics and all.
    desktop::sim::ProcessSpec mute{200, "C:\\Apps\\reader.exe", {}, {}};
    mute.on_copy.action = desktop::sim::CopyAction::Ignore;
    desktop->add_process(mute);
    auto failed = capture();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().reason, Reason::TimedOut);
    EXPECT_EQ(failed.error().diagnostic,
              (domain::CaptureDiagnostic{domain::ClipboardPhase::WaitForUpdate, std::nullopt}));

    desktop->fail({Call::StartThread, clipboard_capture_thread_name, 11u, 1, {}});
    failed = capture();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The clipboard capture helper could not be started.");
    EXPECT_EQ(failed.error().diagnostic,
              (domain::CaptureDiagnostic{domain::ClipboardPhase::HelperStartup, "0x0000000B"}));
}

TEST_F(UiaFallbackTest, RangeTextFillingTheReadLimitIsTooLong) {
    const std::u16string at_limit(static_cast<std::size_t>(max_range_text_length), u'a');
    desktop->add_element(
        {"body", std::nullopt, 10u, std::nullopt, "Body", false, {0, 40, 800, 600}, true, {}});
    desktop->set_selection_units("body", {at_limit + u"more"});
    EXPECT_EQ(capture().error(), selection_too_long_failure());
    EXPECT_TRUE(desktop->sent_inputs().empty());

    desktop->set_selection_units("body", {at_limit.substr(1)});
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection.size(), at_limit.size() - 1);
}

// Real time: a capture whose application has not copied by the end of the
// wait leaves a watch for its late copy, which neither holds up the next
// request nor the program's end.
TEST(LateCopyWatchOnTheWorker, NextRequestAndShutdownDoNotWaitForTheGrace) {
    auto desktop = test::load_desktop_script(R"({
      "clock": {"mode": "real"},
      "self": 100,
      "processes": [{"id": 200, "image": "C:\\Apps\\slow.exe", "onCopy": {"delayMs": 60000}}],
      "windows": [{"handle": 10, "process": 200, "title": "Slow", "rect": [0, 0, 800, 600]}],
      "elements": [{"id": "body", "window": 10, "rect": [0, 40, 800, 600],
                    "selection": [{"text": "copied words"}]}],
      "clipboard": [{"format": 13, "text": "before"}],
      "foreground": 10,
      "focus": "body"
    })");
    auto client = start_uia_worker(desktop->desktop(), 100, 2s);
    ASSERT_TRUE(client.has_value());
    CaptureRequest request;
    request.max_selection_characters = 18000;
    request.clipboard_fallback = true;
    auto reply = (*client)->capture(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().reason, Reason::TimedOut);

    const auto copy_start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*client)->copy_text("answer").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - copy_start, 2s);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"answer");

    const auto shutdown_start = std::chrono::steady_clock::now();
    (*client)->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - shutdown_start, 2s);
    testing::expect_resources_released(*desktop);
}

// Real time: the worker waits 1.8 s for a helper that hangs in the application.
TEST_F(UiaFallbackTest, HangingHelperIsLeftBehindAndKeepsOthersOut) {
    desktop->fail({Call::AccessibleObjectFromWindow, std::nullopt, std::nullopt, 1,
                   std::chrono::seconds(60)});
    const auto start = std::chrono::steady_clock::now();
    auto first = capture();
    const auto first_took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->selection, "copied words");  // the clipboard after the time-out
    EXPECT_GE(first_took, 1700ms);
    EXPECT_TRUE(worker->ia2_busy()->load());

    // The next capture does not wait for the hanging helper, nor start another.
    const auto second_start = std::chrono::steady_clock::now();
    auto second = capture();
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->selection, "copied words");
    EXPECT_LT(std::chrono::steady_clock::now() - second_start, 1500ms);
    EXPECT_EQ(desktop->call_count(Call::AccessibleObjectFromWindow), 1u);

    // Once the application lets go, the helper ends and frees the flag.
    desktop->release_blocked_calls();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (worker->ia2_busy()->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(worker->ia2_busy()->load());
}

}  // namespace
}  // namespace velnara::capture
