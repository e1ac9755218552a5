#include "capture/selection_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/desktop/sim/sim_mouse_hook.hpp"
#include "platform/thread_name.hpp"
#include "support/desktop_script.hpp"
#include "support/manual_wait_clock.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;
using desktop::sim::SimMouseHook;

// Generous: the monitor and hook threads run on their own, and CI machines can be slow.
constexpr auto patience = 15s;

// Notes (process 200) with "hello" selected in window 10, a window 11 whose
// selection has no rectangle, and our own window 20 (we are process 100).
std::string desktop_script(std::string_view clock_mode) {
    return std::string(R"({"clock": {"mode": ")") + std::string(clock_mode) + R"("},
      "self": 100,
      "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"},
                    {"id": 100, "image": "C:\\Program Files\\Velnara\\velnara.exe"}],
      "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]},
                  {"handle": 11, "process": 200, "title": "Find - Notes", "rect": [900, 0, 1200, 200]},
                  {"handle": 20, "process": 100, "title": "Velnara", "rect": [0, 700, 400, 900]}],
      "elements": [{"id": "frame", "window": 10, "rect": [0, 0, 800, 600]},
                   {"id": "body", "parent": "frame", "rect": [0, 40, 800, 600], "textPattern": true,
                    "selection": [{"text": "hello", "rectangles": [10, 50, 80, 16]}]},
                   {"id": "bare", "window": 11, "textPattern": true, "selection": [{"text": "hello"}]},
                   {"id": "own", "window": 20, "rect": [0, 700, 400, 900], "textPattern": true,
                    "selection": [{"text": "answer", "rectangles": [10, 710, 60, 16]}]}],
      "foreground": 10,
      "focus": "body"
    })";
}

const RangeSpec hello_range{"hello", std::vector<double>{10, 50, 80, 16}};
constexpr char hello_anchor[] = R"("anchor":{"left":10,"top":50,"right":90,"bottom":66})";

// Records what the monitor asks of the shell; safe to watch from the test thread.
class RecordingHost final : public CaptureHost {
  public:
    std::expected<domain::CapturePreferences, SettingsUnavailable> read_capture_preferences()
        override {
        std::lock_guard lock(mutex_);
        calls_.push_back("read");
        if (!readable_)
            return std::unexpected(SettingsUnavailable{});
        return preferences_;
    }
    void place_toolbar(const domain::SelectionCaptured& captured) override {
        record("place_toolbar " + captured.context.selection);
    }
    void show_chat_window() override { record("show_chat_window"); }
    void emit(std::string_view event, std::string payload) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("emit " + std::string(event));
            payloads_.push_back(std::move(payload));
        }
        changed_.notify_all();
    }

    void set_preferences(const domain::CapturePreferences& preferences, bool readable = true) {
        std::lock_guard lock(mutex_);
        preferences_ = preferences;
        readable_ = readable;
    }
    // The calls since the last take.
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    // Waits for an emitted payload that holds `part`.
    bool wait_for_payload(std::string_view part, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const std::string& p : payloads_) {
                if (p.find(part) != std::string::npos)
                    return true;
            }
            return false;
        });
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    domain::CapturePreferences preferences_;
    bool readable_ = true;
    std::vector<std::string> calls_;
    std::vector<std::string> payloads_;
};

const std::vector<std::string> shown{"read", "place_toolbar hello", "emit selection://captured"};
const std::vector<std::string> nothing_shown{"read"};

domain::CapturePreferences automatic_on() {
    domain::CapturePreferences preferences;
    preferences.automatic_capture = true;
    preferences.clipboard_fallback = true;
    return preferences;
}

constexpr MouseGesture no_gesture{};
constexpr MouseGesture drag_gesture{100, 200, 40, 260, MouseGestureKind::Drag};

// ---- one cycle at a time, with the time given ----

class MonitorCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop = test::load_desktop_script(desktop_script("virtual"));
        auto started = SelectionRuntime::start(desktop->desktop());
        ASSERT_TRUE(started.has_value());
        runtime = *started;
        host.set_preferences(automatic_on());
        monitor.emplace(host, *runtime);
    }
    // A cycle `offset_ms` after the start of the test.
    std::vector<std::string> cycle(const MouseGesture& gesture, std::int64_t offset_ms,
                                   std::optional<InputMark> input = std::nullopt) {
        monitor->run_cycle(gesture, start_ms + offset_ms, {}, input);
        return host.take_calls();
    }
    // Whether the worker was asked anything since the last call.
    bool looked() {
        const std::size_t now = desktop->call_count(desktop::sim::Call::GetForegroundWindow);
        return std::exchange(asked, now) != now;
    }

    static constexpr std::int64_t start_ms = 1'700'000'000'000;
    std::shared_ptr<SimDesktop> desktop;
    std::shared_ptr<SelectionRuntime> runtime;
    RecordingHost host;
    std::optional<SelectionMonitorState> monitor;
    std::size_t asked = 0;
};

TEST_F(MonitorCycleTest, AGestureCycleShowsTheSelectionAtTheGesture) {
    ASSERT_EQ(cycle(drag_gesture, 0), shown);
    EXPECT_NE(
        host.payloads().back().find(R"("anchor":{"left":40,"top":200,"right":101,"bottom":261})"),
        std::string::npos);
    EXPECT_EQ(monitor->last_capture_key(), "hello\n10:50:90:66");
}

TEST_F(MonitorCycleTest, ASelectionIsShownOnceUntilItChanges) {
    ASSERT_EQ(cycle(no_gesture, 0), shown);
    EXPECT_NE(host.payloads().back().find(hello_anchor), std::string::npos);
    EXPECT_EQ(cycle(no_gesture, 600), nothing_shown);

    // The same text somewhere else is another selection.
    desktop->set_selection("body", {RangeSpec{"hello", std::vector<double>{10, 90, 80, 16}}});
    EXPECT_EQ(cycle(no_gesture, 1200), shown);
    EXPECT_EQ(cycle(no_gesture, 1800), nothing_shown);

    // A gesture is the user asking: shown even when nothing changed.
    EXPECT_EQ(cycle(drag_gesture, 2400), shown);
    EXPECT_EQ(cycle(no_gesture, 3000), nothing_shown);
}

// The selection shown after a gesture is anchored at the gesture, while the
// cycles that follow find it at its own rectangle: it is still the same
// selection and must not pop up a second time.
TEST_F(MonitorCycleTest, ASelectionShownAfterAGestureIsNotShownAgainByTheNextCycle) {
    ASSERT_EQ(cycle(MouseGesture{12, 52, 12, 52, MouseGestureKind::DoubleClick}, 0), shown);
    EXPECT_EQ(cycle(no_gesture, 600), nothing_shown);
    EXPECT_EQ(cycle(no_gesture, 1200), nothing_shown);

    desktop->set_selection("body",
                           {RangeSpec{"hello world", std::vector<double>{10, 50, 120, 16}}});
    EXPECT_EQ(cycle(no_gesture, 1800),
              (std::vector<std::string>{"read", "place_toolbar hello world",
                                        "emit selection://captured"}));
}

// A cycle without gesture during which the left button went down or up may
// have found a selection a gesture is making: that gesture's own cycle shows
// it, so one gesture is shown once. The next quiet cycle shows what stays.
TEST_F(MonitorCycleTest, ACycleWithoutGestureOvertakenByTheButtonShowsNothing) {
    const auto pressed = [] { return true; };
    monitor->run_cycle(no_gesture, start_ms, pressed);
    EXPECT_EQ(host.take_calls(), nothing_shown);
    EXPECT_FALSE(monitor->last_capture_key());

    monitor->run_cycle(drag_gesture, start_ms + 100, pressed);
    EXPECT_EQ(host.take_calls(), shown) << "a gesture cycle shows whatever the button did";

    desktop->set_selection("body",
                           {RangeSpec{"hello world", std::vector<double>{10, 50, 120, 16}}});
    monitor->run_cycle(no_gesture, start_ms + 700, pressed);
    EXPECT_EQ(host.take_calls(), nothing_shown);
    EXPECT_EQ(cycle(no_gesture, 1300),
              (std::vector<std::string>{"read", "place_toolbar hello world",
                                        "emit selection://captured"}));
}

// With the input count and the settings unchanged since a settled look, a
// cycle without gesture asks the worker nothing, even when the selection
// changed behind its back; a key, a button or another window in front (a
// new count), other settings, a gesture, a look that came too soon after
// input or one that learnt nothing make it look again.
TEST_F(MonitorCycleTest, WithoutInputSinceTheLastLookACycleAsksNobody) {
    const RangeSpec world{"hello world", std::vector<double>{10, 50, 120, 16}};
    const std::vector<std::string> world_shown{"read", "place_toolbar hello world",
                                               "emit selection://captured"};
    ASSERT_EQ(cycle(no_gesture, 0, InputMark{7, true}), shown);
    ASSERT_TRUE(looked());
    desktop->set_selection("body", {world});
    EXPECT_EQ(cycle(no_gesture, 600, InputMark{7, true}), nothing_shown);
    EXPECT_FALSE(looked()) << "nothing could have changed the selection";
    EXPECT_EQ(cycle(no_gesture, 1200, InputMark{8, true}), world_shown);
    EXPECT_TRUE(looked());

    // Other settings (the deny list, the length limit...) may find otherwise.
    domain::CapturePreferences shorter = automatic_on();
    shorter.max_selection_characters = 5;
    host.set_preferences(shorter);
    EXPECT_EQ(cycle(no_gesture, 1500, InputMark{8, true}), nothing_shown);
    EXPECT_TRUE(looked()) << "the selection is now too long";
    host.set_preferences(automatic_on());

    // A gesture always looks.
    EXPECT_EQ(cycle(drag_gesture, 1800, InputMark{8, true}), world_shown);

    // Input too recent for the look to be trusted: the next cycle looks again.
    desktop->set_selection("body", {hello_range});
    (void)looked();
    EXPECT_EQ(cycle(no_gesture, 2400, InputMark{9, false}), shown);
    desktop->set_selection("body", {world});
    EXPECT_EQ(cycle(no_gesture, 3000, InputMark{9, true}), world_shown);
    (void)looked();
    EXPECT_EQ(cycle(no_gesture, 3600, InputMark{9, true}), nothing_shown);
    EXPECT_FALSE(looked()) << "the look at 3000 was settled";

    // Without a count (no hook) every cycle looks, as before.
    EXPECT_EQ(cycle(no_gesture, 4200), nothing_shown);
    EXPECT_TRUE(looked());

    // A look that learnt nothing (debounced: too soon after the last) does not stand.
    EXPECT_EQ(cycle(no_gesture, 4300, InputMark{10, true}), nothing_shown);
    EXPECT_FALSE(looked()) << "debounced before the worker is asked";
    desktop->set_selection("body", {hello_range});
    EXPECT_EQ(cycle(no_gesture, 4800, InputMark{10, true}), shown);

    // Switched off and on, the next cycle looks and shows the selection again.
    host.set_preferences(domain::CapturePreferences{});
    EXPECT_EQ(cycle(no_gesture, 5400, InputMark{9, true}), nothing_shown);
    host.set_preferences(automatic_on());
    EXPECT_EQ(cycle(no_gesture, 6000, InputMark{9, true}), shown);
}

// A failure that says what the application holds (here: nothing selected)
// stands until input comes, like a selection found.
TEST_F(MonitorCycleTest, AnEmptySelectionFoundStandsUntilInput) {
    desktop->set_selection("body", {RangeSpec{" ", {}}});
    EXPECT_EQ(cycle(no_gesture, 0, InputMark{1, true}), nothing_shown);
    ASSERT_TRUE(looked());
    desktop->set_selection("body", {hello_range});
    EXPECT_EQ(cycle(no_gesture, 600, InputMark{1, true}), nothing_shown);
    EXPECT_FALSE(looked());
    EXPECT_EQ(cycle(no_gesture, 1200, InputMark{2, true}), shown);
}

TEST_F(MonitorCycleTest, CyclesWithoutGestureNeverSendKeysNorReportFailures) {
    struct Case {
        std::string name;
        std::function<void(SimDesktop&)> arrange;
    };
    const std::vector<Case> cases{
        {"blank selection",
         [](SimDesktop& d) {
             d.set_selection("body", {RangeSpec{" \n", {}}});
         }},
        {"no text pattern", [](SimDesktop& d) { d.set_focus("frame"); }},
        {"no rectangle",
         [](SimDesktop& d) {
             d.add_window({11, 200, std::nullopt, "Find - Notes", true, {}});
             d.set_foreground(11);
             d.set_focus("bare");
         }},
        {"no foreground window", [](SimDesktop& d) { d.set_foreground(0); }},
        {"our own window",
         [](SimDesktop& d) {
             d.set_foreground(20);
             d.set_focus("own");
         }},
    };
    std::int64_t t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*desktop);
        EXPECT_EQ(cycle(no_gesture, t += 600), nothing_shown);
        EXPECT_TRUE(desktop->sent_inputs().empty());
        // The same failure after a gesture is reported.
        auto calls = cycle(drag_gesture, t += 600);
        EXPECT_EQ(calls, (std::vector<std::string>{"read", "emit selection://unavailable"}));
    }
}

// What the worker is asked for: the copy keys are allowed only after a gesture.
TEST(MonitorRequestTest, TheClipboardFallbackIsOffForCyclesWithoutGesture) {
    class RecordingBackend final : public SelectionBackend {
      public:
        CaptureReply capture(CaptureRequest request) override {
            requests.push_back(request);
            return std::unexpected(domain::SelectionUnavailable{});
        }
        ReplaceReply replace_selection(std::string, json::Uuid, bool) override {
            return std::unexpected(domain::SelectionUnavailable{});
        }
        CopyReply copy_text(std::string) override {
            return std::unexpected(domain::SelectionUnavailable{});
        }
        std::vector<CaptureRequest> requests;
    };
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend& recorded = *backend;
    SelectionRuntime runtime(std::move(backend), 100);
    RecordingHost host;
    domain::CapturePreferences preferences = automatic_on();
    preferences.clipboard_fallback_without_preservation = true;
    host.set_preferences(preferences);
    SelectionMonitorState monitor(host, runtime);

    monitor.run_cycle(no_gesture, 0);
    monitor.run_cycle(drag_gesture, 1000);
    ASSERT_EQ(recorded.requests.size(), 2u);
    EXPECT_FALSE(recorded.requests[0].clipboard_fallback);
    EXPECT_TRUE(recorded.requests[0].automatic);
    EXPECT_EQ(recorded.requests[0].gesture.kind, MouseGestureKind::None);
    EXPECT_TRUE(recorded.requests[1].clipboard_fallback);
    EXPECT_EQ(recorded.requests[1].gesture, drag_gesture);
}

// A gesture during which no application took the primary selection is
// never followed by the copy keys; where accessibility sees no selection
// either, it selected nothing (a window dragged by its title bar, say), and
// the cycle reports nothing. A gesture that took it may copy.
TEST(MonitorRequestTest, AGestureThatTookNoPrimarySelectionNeverCopies) {
    class Backend final : public SelectionBackend {
      public:
        explicit Backend(domain::SelectionUnavailableReason reason) : reason_(reason) {}
        CaptureReply capture(CaptureRequest request) override {
            requests.push_back(request);
            return std::unexpected(domain::SelectionUnavailable{reason_, "no", std::nullopt});
        }
        ReplaceReply replace_selection(std::string, json::Uuid, bool) override {
            return std::unexpected(domain::SelectionUnavailable{});
        }
        CopyReply copy_text(std::string) override {
            return std::unexpected(domain::SelectionUnavailable{});
        }
        std::vector<CaptureRequest> requests;

      private:
        domain::SelectionUnavailableReason reason_;
    };
    using Reason = domain::SelectionUnavailableReason;
    struct Case {
        const char* name;
        Reason reason;
        bool primary_unchanged;
        std::vector<bool> copy_keys;  // the clipboard fallback of each request, in order
        bool reported;
    };
    const Case cases[] = {
        {"nothing selected, primary untouched", Reason::EmptySelection, true, {false}, false},
        {"no accessible text, primary untouched", Reason::NoTextPattern, true, {false}, false},
        {"no focused element, primary untouched", Reason::NoFocusedElement, true, {false}, false},
        {"timed out, primary untouched", Reason::TimedOut, true, {false}, true},
        {"primary taken", Reason::EmptySelection, false, {true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_unique<Backend>(c.reason);
        Backend& recorded = *backend;
        SelectionRuntime runtime(std::move(backend), 100);
        RecordingHost host;
        host.set_preferences(automatic_on());
        SelectionMonitorState monitor(host, runtime);
        monitor.run_cycle(drag_gesture, 1000, {}, std::nullopt, c.primary_unchanged);
        std::vector<bool> copy_keys;
        for (const CaptureRequest& request : recorded.requests)
            copy_keys.push_back(request.clipboard_fallback);
        EXPECT_EQ(copy_keys, c.copy_keys);
        const std::vector<std::string> reported{"read", "emit selection://unavailable"};
        EXPECT_EQ(host.take_calls(), c.reported ? reported : nothing_shown);
    }
}

TEST_F(MonitorCycleTest, ADeniedApplicationSeesNothingEvenAfterAGesture) {
    domain::CapturePreferences preferences = automatic_on();
    preferences.application_denylist = {"NOTES.EXE"};
    host.set_preferences(preferences);
    EXPECT_EQ(cycle(drag_gesture, 0), nothing_shown);
    EXPECT_EQ(cycle(no_gesture, 600), nothing_shown);
    EXPECT_TRUE(host.payloads().empty());
}

TEST_F(MonitorCycleTest, OurOwnWindowAfterAGestureIsReportedAndForgetsTheLastSelection) {
    ASSERT_EQ(cycle(no_gesture, 0), shown);
    desktop->set_foreground(20);
    desktop->set_focus("own");
    ASSERT_EQ(cycle(drag_gesture, 600),
              (std::vector<std::string>{"read", "emit selection://unavailable"}));
    EXPECT_EQ(
        host.payloads().back(),
        R"({"reason":"ownApplication","message":"Velnara does not capture text from its own windows."})");
    EXPECT_EQ(monitor->last_capture_key(), std::nullopt);

    // Back in the application, the unchanged selection is shown again.
    desktop->set_foreground(10);
    desktop->set_focus("body");
    EXPECT_EQ(cycle(no_gesture, 1200), shown);
}

TEST_F(MonitorCycleTest, SwitchedOffTheMonitorOnlyReadsTheSettings) {
    ASSERT_EQ(cycle(no_gesture, 0), shown);
    host.set_preferences(domain::CapturePreferences{});  // automatic capture off
    const std::size_t asked = desktop->call_count(desktop::sim::Call::GetForegroundWindow);
    EXPECT_EQ(cycle(drag_gesture, 600), nothing_shown);
    EXPECT_EQ(cycle(no_gesture, 1200), nothing_shown);
    EXPECT_EQ(desktop->call_count(desktop::sim::Call::GetForegroundWindow), asked);
    EXPECT_EQ(monitor->last_capture_key(), std::nullopt);

    // Switched on again, the selection that was shown last is shown again.
    host.set_preferences(automatic_on());
    EXPECT_EQ(cycle(no_gesture, 1800), shown);
}

TEST_F(MonitorCycleTest, UnreadableSettingsEndTheCycleAndKeepTheKey) {
    ASSERT_EQ(cycle(no_gesture, 0), shown);
    host.set_preferences(automatic_on(), false);
    EXPECT_EQ(cycle(drag_gesture, 600), nothing_shown);
    EXPECT_EQ(monitor->last_capture_key(), "hello\n10:50:90:66");
    host.set_preferences(automatic_on());
    EXPECT_EQ(cycle(no_gesture, 1200), nothing_shown);
}

// After a failure, is the unchanged selection shown again? Only when the
// failure said that nothing was selected any more.
TEST_F(MonitorCycleTest, OnlyFailuresThatLoseTheSelectionForgetIt) {
    struct Case {
        std::string name;
        std::function<void(SimDesktop&)> arrange;
        std::int64_t failing_at;
        bool shown_again;
    };
    const auto nothing = [](SimDesktop&) {};
    const std::vector<Case> cases{
        {"blank selection",
         [](SimDesktop& d) {
             d.set_selection("body", {RangeSpec{"  ", {}}});
         },
         600, true},
        {"no text pattern", [](SimDesktop& d) { d.set_focus("frame"); }, 600, true},
        {"no foreground window", [](SimDesktop& d) { d.set_foreground(0); }, 600, true},
        {"no rectangle",
         [](SimDesktop& d) {
             d.set_foreground(11);
             d.set_focus("bare");
         },
         600, false},
        {"debounced", nothing, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(cycle(no_gesture, 0), shown);
        c.arrange(*desktop);
        ASSERT_EQ(cycle(no_gesture, c.failing_at), nothing_shown);
        desktop->set_foreground(10);
        desktop->set_focus("body");
        desktop->set_selection("body", {hello_range});
        EXPECT_EQ(cycle(no_gesture, 1200), c.shown_again ? shown : nothing_shown);
    }
}

// ---- the running monitor, on a clock the test moves ----

class RunningMonitorTest : public ::testing::Test {
  public:
    void SetUp() override {
        desktop = test::load_desktop_script(desktop_script("real"));
        platform = desktop->desktop();
        clock = std::make_shared<test::ManualWaitClock>();
        mouse = std::make_shared<SimMouseHook>(clock);
        platform.mouse_hook = mouse;
        auto started = SelectionRuntime::start(platform);
        ASSERT_TRUE(started.has_value());
        runtime = *started;
        // The worker keeps the machine's time for its own waits; the monitor
        // and the hook see the desktop on the test's clock: the cycles, the
        // input's quiet time and the gap between looks all move with it.
        platform.clock = clock;
        host = std::make_shared<RecordingHost>();
        host->set_preferences(automatic_on());
    }

    SelectionMonitor start() {
        return start_selection_monitor(platform, host, runtime, timing, clock);
    }
    // Lets `n` cycles pass: once the monitor waits, moves the clock a cycle
    // at a time and waits until the monitor waits again. A gesture the hook
    // has sent has had its pause and its cycle after two.
    void run_cycles(int n) {
        ASSERT_TRUE(clock->wait_idle(patience));
        for (int i = 0; i < n; ++i) {
            clock->advance(timing.cycle);
            ASSERT_TRUE(clock->wait_idle(patience));
        }
    }
    // Lets cycles pass until `seen()`: more than one cycle may be needed.
    bool run_cycles_until(const std::function<bool()>& seen) {
        for (const auto deadline = std::chrono::steady_clock::now() + patience;
             std::chrono::steady_clock::now() < deadline;) {
            if (!clock->wait_idle(patience))
                return false;
            clock->advance(timing.cycle);
            if (!clock->wait_idle(patience))
                return false;
            if (seen())
                return true;
        }
        return false;
    }
    bool run_cycles_until(std::string_view part) {
        return run_cycles_until([&] { return host->wait_for_payload(part, 0ms); });
    }

    std::size_t captured_count() {
        std::size_t n = 0;
        for (const std::string& p : host->payloads())
            n += p.find(R"({"context":)") == 0 ? 1 : 0;
        return n;
    }

    std::shared_ptr<SimDesktop> desktop;
    desktop::Desktop platform;
    std::shared_ptr<SimMouseHook> mouse;
    std::shared_ptr<SelectionRuntime> runtime;
    std::shared_ptr<RecordingHost> host;
    MonitorTiming timing;
    std::shared_ptr<test::ManualWaitClock> clock;
};

TEST_F(RunningMonitorTest, ADragShowsTheToolbarOnce) {
    // Nothing selected at first: the monitor looks on its own and stays silent.
    desktop->set_selection("body", {RangeSpec{" ", {}}});
    SelectionMonitor monitor = start();
    ASSERT_TRUE(monitor.running());
    ASSERT_TRUE(mouse->wait_installed(patience));
    run_cycles(1);

    desktop->set_selection("body", {hello_range});
    mouse->drag({100, 200}, {40, 260});
    ASSERT_TRUE(mouse->wait_idle(patience));
    // The gesture's cycle comes after its pause, before input has settled.
    ASSERT_TRUE(clock->wait_idle(patience));
    clock->advance(timing.gesture_pause);
    ASSERT_TRUE(host->wait_for_payload(R"("anchor":{"left":40,"top":200,"right":101,"bottom":261})",
                                       patience));

    // The cycles that follow find the same selection and leave it alone.
    const std::size_t shown_so_far = captured_count();
    const auto asked = [&] { return desktop->call_count(desktop::sim::Call::GetForegroundWindow); };
    const std::size_t asked_at_drag = asked();
    EXPECT_TRUE(run_cycles_until([&] { return asked() > asked_at_drag; }));
    run_cycles(3);
    EXPECT_EQ(captured_count(), shown_so_far);
    for (const std::string& p : host->payloads())
        EXPECT_EQ(p.find("unavailable"), std::string::npos);
}

// A drag that moves or resizes the window it began on is the window
// manager's: it is no gesture, so nothing is reported nor copied. The same
// drag on a window that stays is one (nothing is selected: it is reported).
// A double-click whose press took no primary selection, on a desktop that
// counts it, shows nothing either where nothing is selected.
TEST_F(RunningMonitorTest, DragsThatMoveAWindowAndGesturesThatSelectNothingShowNothing) {
    desktop->set_selection("body", {RangeSpec{" ", {}}});
    SelectionMonitor monitor = start();
    ASSERT_TRUE(mouse->wait_installed(patience));
    const auto drag = [&](desktop::Rect moved_to) {
        mouse->press({100, 200});
        ASSERT_TRUE(mouse->wait_idle(patience));
        desktop->set_window_rect(10, moved_to);
        mouse->move_to({160, 230});
        mouse->release({160, 230});
        ASSERT_TRUE(mouse->wait_idle(patience));
    };
    drag({60, 30, 860, 630});  // moved with the pointer
    drag({60, 30, 920, 700});  // and resized
    run_cycles(3);
    EXPECT_TRUE(host->payloads().empty()) << host->payloads()[0];
    EXPECT_TRUE(desktop->sent_inputs().empty()) << "the copy keys";
    drag({60, 30, 920, 700});  // the window stays where it is now
    run_cycles(2);
    EXPECT_TRUE(host->wait_for_payload("emptySelection", patience));

    mouse->count_primary_selection();
    run_cycles(3);
    const std::size_t reported = host->payloads().size();
    const std::size_t keys = desktop->sent_inputs().size();
    mouse->double_click({100, 200});
    ASSERT_TRUE(mouse->wait_idle(patience));
    run_cycles(3);
    EXPECT_EQ(host->payloads().size(), reported);
    EXPECT_EQ(desktop->sent_inputs().size(), keys) << "the copy keys";
}

// Once input has been quiet, the running monitor asks the worker nothing and
// sleeps (it does not even read the settings); a key or another window in
// front wakes it and it looks.
TEST_F(RunningMonitorTest, AQuietMonitorLooksAgainAfterAKeyOrAnotherWindow) {
    SelectionMonitor monitor = start();
    ASSERT_TRUE(mouse->wait_installed(patience));
    run_cycles(1);
    ASSERT_TRUE(host->wait_for_payload(hello_anchor, patience));
    const auto asked = [&] { return desktop->call_count(desktop::sim::Call::GetForegroundWindow); };
    const auto reads = [&] {
        const std::vector<std::string> calls = host->take_calls();
        return std::count(calls.begin(), calls.end(), "read");
    };
    // Quiet once a look came a settle time after the hook began counting.
    std::size_t before = asked();
    for (const auto deadline = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < deadline;) {
        run_cycles(2);
        const std::size_t now = asked();
        if (std::exchange(before, now) == now)
            break;
    }
    (void)reads();
    desktop->set_selection("body",
                           {RangeSpec{"hello world", std::vector<double>{10, 50, 120, 16}}});
    run_cycles(3);
    EXPECT_EQ(asked(), before) << "the worker was asked with no input";
    EXPECT_EQ(reads(), 0) << "the monitor woke with nothing to do";
    EXPECT_FALSE(host->wait_for_payload("hello world", 0ms));

    mouse->key_down();
    mouse->key_up();
    EXPECT_TRUE(host->wait_for_payload("hello world", patience));

    desktop->set_selection("body",
                           {RangeSpec{"hello again", std::vector<double>{10, 50, 120, 16}}});
    desktop->set_foreground(10);
    mouse->foreground_changed();
    EXPECT_TRUE(run_cycles_until("hello again"));
}

TEST_F(RunningMonitorTest, WithoutAHookTheMonitorStillLooksOnItsOwn) {
    struct Case {
        std::string name;
        std::function<void(RunningMonitorTest&)> arrange;
    };
    const std::vector<Case> cases{
        {"hook refused",
         [](RunningMonitorTest& t) { t.mouse->fail_install(desktop::win32_error::access_denied); }},
        {"no hook facility", [](RunningMonitorTest& t) { t.platform.mouse_hook = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        SelectionMonitor monitor = start();
        run_cycles(1);
        EXPECT_TRUE(host->wait_for_payload(hello_anchor, patience));
        EXPECT_EQ(mouse->installed_hooks(), 0u);
    }
}

TEST_F(RunningMonitorTest, AHookThreadThatEndsLeavesTheMonitorLookingOnItsOwn) {
    desktop->set_selection("body", {RangeSpec{" ", {}}});
    SelectionMonitor monitor = start();
    ASSERT_TRUE(mouse->wait_installed(patience));
    mouse->fail_message_loop();
    desktop->set_selection("body", {hello_range});
    run_cycles(2);
    EXPECT_TRUE(host->wait_for_payload(hello_anchor, patience));
}

// Switched off, the monitor reads the settings once and then sleeps: only a
// gesture or the news that the settings changed wakes it, and the latter
// makes it look at once.
TEST_F(RunningMonitorTest, SwitchedOffTheMonitorSleepsUntilAGestureOrASwitch) {
    domain::CapturePreferences off = automatic_on();
    off.automatic_capture = false;
    host->set_preferences(off);
    SelectionMonitor monitor = start();
    ASSERT_TRUE(mouse->wait_installed(patience));
    const auto reads = [&] {
        const std::vector<std::string> calls = host->take_calls();
        return std::count(calls.begin(), calls.end(), "read");
    };
    run_cycles(1);
    ASSERT_EQ(reads(), 1);
    run_cycles(3);
    EXPECT_EQ(reads(), 0);

    mouse->double_click({20, 55});
    ASSERT_TRUE(mouse->wait_idle(patience));
    run_cycles(2);
    EXPECT_EQ(reads(), 1) << "the gesture's cycle reads the settings";
    EXPECT_TRUE(host->payloads().empty());

    host->set_preferences(automatic_on());
    monitor.settings_changed();
    EXPECT_TRUE(host->wait_for_payload(hello_anchor, patience));
}

TEST_F(RunningMonitorTest, DroppingTheMonitorStopsBothThreads) {
    for (int i = 0; i < 20; ++i) {
        {
            SelectionMonitor monitor = start();
            ASSERT_TRUE(monitor.running());
            ASSERT_TRUE(mouse->wait_installed(patience));
            if (i % 4 == 0)
                mouse->double_click({20, 55});
        }
        ASSERT_EQ(mouse->installed_hooks(), 0u);
    }
    EXPECT_EQ(mouse->install_count(), 20u);
}

TEST_F(RunningMonitorTest, AMonitorThatCannotStartIsNoError) {
    desktop->fail({desktop::sim::Call::StartThread, "velnara-selection-monitor", 8});
    SelectionMonitor monitor = start();
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(mouse->install_count(), 0u);
}

}  // namespace
}  // namespace velnara::capture
