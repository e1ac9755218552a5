#include "capture/selection_monitor.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "capture/capture_rules.hpp"
#include "capture/mouse_hook_state.hpp"
#include "platform/failure_log.hpp"

namespace velnara::capture {
namespace {

using Reason = domain::SelectionUnavailableReason;

// The failures after which nothing is selected any more, so the selection
// shown last may be shown again once it is back. A time-out or a missing
// rectangle says nothing about the selection and keeps the key.
bool clears_key(Reason reason) {
    return reason == Reason::NoFocusedElement || reason == Reason::NoTextPattern ||
           reason == Reason::EmptySelection || reason == Reason::OwnApplication;
}

// The failures that say what the application holds (nothing selected, a
// field that may not be read, an application not to be asked...), which the
// same look would find again while nothing changes. A time-out or a refused
// call says nothing of the kind: the next cycle looks again.
bool describes_selection(Reason reason) {
    return clears_key(reason) || reason == Reason::DeniedApplication ||
           reason == Reason::MissingBounds || reason == Reason::SelectionTooLong ||
           reason == Reason::ProtectedField;
}

// Sleeps for `duration` on `clock`; false when a stop is requested first.
bool pause(platform::WaitClock& clock, std::chrono::nanoseconds duration,
           const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto deadline =
        clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    (void)clock.wait_until(wake, lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

// The gesture of the next cycle (kind none for a cycle without gesture), or
// none when a stop was requested. `looking`: whether the monitor looks on its
// own every cycle; when it does not, only a gesture or a wake-up (a gesture
// of kind none, which runs a cycle at once) ends the wait.
// `button_events`: set to the hook's count of button events as a cycle
// without gesture begins.
std::optional<MouseGesture> wait_for_cycle(std::optional<GestureReceiver>& gestures,
                                           const MouseHookState& hook, const MonitorTiming& timing,
                                           bool looking, std::uint64_t& button_events,
                                           platform::WaitClock& clock,
                                           const std::stop_token& stop) {
    // A gesture waits its pause; a wake-up (kind none) runs a cycle without
    // gesture at once.
    const auto cycle_for = [&](const MouseGesture& gesture) -> std::optional<MouseGesture> {
        if (gesture.kind == MouseGestureKind::None) {
            button_events = hook.button_events();
            return gesture;
        }
        if (!pause(clock, timing.gesture_pause, stop))
            return std::nullopt;
        return gesture;
    };
    if (gestures) {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (looking)
            deadline = clock.now() + timing.cycle;
        std::expected<MouseGesture, WaitEnd> gesture = gestures->receive_on(clock, deadline, stop);
        if (stop.stop_requested())
            return std::nullopt;
        if (gesture)
            return cycle_for(*gesture);
        if (gesture.error() == WaitEnd::TimedOut) {
            // A gesture sent as the deadline passed goes first: the cycle
            // without gesture would show its selection, then it again. One
            // sent after the count is taken is a release counted after it.
            button_events = hook.button_events();
            if (auto late = gestures->take_waiting())
                return cycle_for(*late);
            return MouseGesture{};
        }
        // The hook thread has ended: no gesture will come again.
        gestures.reset();
    }
    if (!pause(clock, timing.cycle, stop))
        return std::nullopt;
    button_events = hook.button_events();
    return MouseGesture{};
}

}  // namespace

std::string selection_key(std::string_view text, const domain::AnchorRect& found) {
    std::string key(text);
    key += '\n';
    key += std::to_string(found.left);
    key += ':';
    key += std::to_string(found.top);
    key += ':';
    key += std::to_string(found.right);
    key += ':';
    key += std::to_string(found.bottom);
    return key;
}

void SelectionMonitorState::run_cycle(const MouseGesture& gesture, std::int64_t now_ms,
                                      const std::function<bool()>& superseded,
                                      std::optional<InputMark> input, bool primary_unchanged) {
    auto preferences = host_.read_capture_preferences();
    found_off_ = preferences && !preferences->automatic_capture;
    if (!preferences)
        return platform::report_failure("selection monitor's settings read",
                                        "settings unavailable");
    if (!preferences->automatic_capture) {
        last_capture_key_.reset();
        last_look_.reset();
        return;
    }

    const bool after_gesture = gesture.kind != MouseGestureKind::None;
    // No key, no button, no other window and the same settings since the
    // last look: the same look would find the same.
    if (!after_gesture && input && last_look_ && last_look_->input == input->count &&
        last_look_->preferences == *preferences) {
        return;
    }
    std::optional<Look> look;
    if (input && input->settled)
        look = Look{input->count, *preferences};
    last_look_.reset();
    // Looking on its own, the monitor must never press Ctrl+C in the user's
    // application; nor after a gesture that took no primary selection
    // (some applications copy a whole line on Ctrl+C when nothing is
    // selected).
    if (!after_gesture || primary_unchanged)
        preferences->clipboard_fallback = false;

    domain::AnchorRect found;
    CaptureResult captured = runtime_.capture(*preferences, true, gesture, now_ms, &found);
    // No selection accessibility can see, and no primary selection taken:
    // the gesture selected nothing (a window dragged by its title bar).
    const bool selection_gesture =
        after_gesture && !(primary_unchanged && !captured &&
                           (captured.error().reason == Reason::EmptySelection ||
                            captured.error().reason == Reason::NoFocusedElement ||
                            captured.error().reason == Reason::NoTextPattern));
    if (look && (captured || describes_selection(captured.error().reason)))
        last_look_ = std::move(look);
    if (!captured) {
        const Reason reason = captured.error().reason;
        if (clears_key(reason))
            last_capture_key_.reset();
        if (selection_gesture && reason != Reason::DeniedApplication) {
            host_.emit(selection_unavailable_event,
                       domain::serialize_selection_unavailable(captured.error()));
        }
        return;
    }

    std::string key = selection_key(captured->context.selection, found);
    if (!after_gesture && (last_capture_key_ == key || (superseded && superseded())))
        return;
    last_capture_key_ = std::move(key);
    show_captured_selection(host_, *captured);
}

void MonitorWake::settings_changed() {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        waker = waker_;
    }
    if (waker)
        waker();
}

void MonitorWake::attach(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void run_selection_monitor(const desktop::Desktop& platform, CaptureHost& host,
                           SelectionRuntime& runtime, const MonitorTiming& timing,
                           std::stop_token stop, MonitorWake* wake, platform::WaitClock& clock) {
    // A hook that cannot be installed leaves the monitor looking on its own.
    std::shared_ptr<MouseHookState> hook_state =
        init_gesture_state(*platform.windows, platform.windows);
    MouseHookStart hook = start_mouse_hook(platform, hook_state, timing.hook_install_wait);
    std::optional<GestureReceiver> gestures;
    if (hook.gestures) {
        gestures = std::move(*hook.gestures);
        if (wake)
            wake->attach(gestures->waker());
    }

    // Asleep while nothing has changed since a look that stands, the monitor
    // is woken (once) by the next input the hook counts.
    const std::shared_ptr<desktop::MouseHook> counter = gestures ? platform.mouse_hook : nullptr;
    auto asleep = std::make_shared<std::atomic<bool>>(false);
    if (counter) {
        counter->set_input_listener([asleep, waker = gestures->waker()] {
            if (asleep->exchange(false))
                waker();
        });
    }
    const auto counted = [&]() -> std::optional<std::uint64_t> {
        auto activity = counter ? counter->input_activity() : std::nullopt;
        return activity ? std::optional(activity->count) : std::nullopt;
    };

    SelectionMonitorState state(host, runtime);
    std::uint64_t button_events = 0;
    for (;;) {
        bool quiet = false;
        if (!state.found_off() && state.looked_at_input() && counted() == state.looked_at_input()) {
            asleep->store(true);
            // Input counted before the listener was armed would wake nobody.
            quiet = counted() == state.looked_at_input();
            if (!quiet)
                asleep->store(false);
        }
        auto gesture = wait_for_cycle(gestures, *hook_state, timing, !state.found_off() && !quiet,
                                      button_events, clock, stop);
        asleep->store(false);
        if (!gesture)
            break;
        std::optional<InputMark> input;
        if (auto activity =
                platform.mouse_hook ? platform.mouse_hook->input_activity() : std::nullopt) {
            const auto quiet_for = platform.clock->steady_now() - activity->last;
            input = InputMark{activity->count, quiet_for >= timing.input_settle};
        }
        bool primary_unchanged = false;
        if (gesture->kind != MouseGestureKind::None && platform.mouse_hook) {
            const auto at_press = hook_state->primary_changes_at_press();
            const auto now = platform.mouse_hook->primary_selection_changes();
            primary_unchanged = at_press && now && *at_press == *now;
        }
        state.run_cycle(
            *gesture, wall_clock_ms(platform.clock->system_now()),
            [&] { return hook_state->button_events() != button_events; }, input, primary_unchanged);
    }
    if (counter)
        counter->set_input_listener({});
    // Leaving the scope closes the gesture queue, then ends and joins the hook thread.
}

SelectionMonitor start_selection_monitor(desktop::Desktop platform,
                                         std::shared_ptr<CaptureHost> host,
                                         std::shared_ptr<SelectionRuntime> runtime,
                                         MonitorTiming timing,
                                         std::shared_ptr<platform::WaitClock> clock) {
    if (!platform.threads || !platform.windows || !platform.clock || !host || !runtime)
        return {};
    std::shared_ptr<desktop::Threads> threads = platform.threads;
    auto wake = std::make_shared<MonitorWake>();
    auto thread = threads->start_thread(
        selection_monitor_thread_name,
        [platform = std::move(platform), host = std::move(host), runtime = std::move(runtime),
         timing, wake, clock = std::move(clock)](std::stop_token stop) {
            run_selection_monitor(platform, *host, *runtime, timing, std::move(stop), wake.get(),
                                  clock ? *clock : platform::steady_wait_clock());
        });
    if (!thread)
        return {};
    return SelectionMonitor(std::move(*thread), std::move(wake));
}

}  // namespace velnara::capture
