#include "capture/mouse_hook_state.hpp"

#include "capture/capture_failures.hpp"

namespace velnara::capture {
namespace {

// |a - b| without overflow.
std::int64_t distance(std::int32_t a, std::int32_t b) {
    const std::int64_t d = std::int64_t{a} - std::int64_t{b};
    return d < 0 ? -d : d;
}

// Milliseconds from `earlier` to `later` as the hook's wrapping stamps count them.
std::uint32_t elapsed(std::uint32_t later, std::uint32_t earlier) {
    return static_cast<std::uint32_t>(later - earlier);
}

// Half the double-click rectangle, nothing for a metric below 1.
std::int32_t half_metric(std::int32_t metric) {
    return metric < 1 ? 0 : metric / 2;
}

}  // namespace

MouseGesture MouseGestureTracker::feed(MouseEventKind event, std::int32_t x, std::int32_t y,
                                       std::uint32_t time) {
    const auto beyond_threshold = [&] {
        return distance(x, down_x) >= drag_threshold || distance(y, down_y) >= drag_threshold;
    };
    const auto drag = [&] { return MouseGesture{down_x, down_y, x, y, MouseGestureKind::Drag}; };

    switch (event) {
        case MouseEventKind::LeftDown:
            if (click_pending && elapsed(time, click_time) > double_click_time)
                click_pending = false;
            button_down = true;
            down_x = x;
            down_y = y;
            dragged = false;
            return {};

        case MouseEventKind::Move:
            if (button_down && beyond_threshold())
                dragged = true;
            return {};

        case MouseEventKind::LeftUp:
            if (dragged) {
                button_down = false;
                dragged = false;
                click_pending = false;
                return drag();
            }
            if (button_down) {
                button_down = false;
                // The pointer moved far without move events in between: still a drag.
                if (beyond_threshold()) {
                    click_pending = false;
                    return drag();
                }
                if (click_pending && elapsed(time, click_time) <= double_click_time &&
                    distance(x, click_x) <= double_click_max_dx &&
                    distance(y, click_y) <= double_click_max_dy) {
                    click_pending = false;
                    return MouseGesture{click_x, click_y, x, y, MouseGestureKind::DoubleClick};
                }
                click_pending = true;
                click_x = x;
                click_y = y;
                click_time = time;
                return {};
            }
            // A release whose press the tracker never saw.
            button_down = false;
            dragged = false;
            return {};
    }
    return {};
}

MouseGestureTracker make_gesture_tracker(std::uint32_t double_click_time,
                                         std::int32_t double_click_width,
                                         std::int32_t double_click_height) {
    MouseGestureTracker tracker;
    tracker.double_click_time = double_click_time;
    tracker.double_click_max_dx = half_metric(double_click_width);
    tracker.double_click_max_dy = half_metric(double_click_height);
    return tracker;
}

std::optional<MouseEventKind> tracked_event_kind(std::uint32_t message) {
    switch (static_cast<desktop::MouseMessage>(message)) {
        case desktop::MouseMessage::LeftButtonDown:
            return MouseEventKind::LeftDown;
        case desktop::MouseMessage::MouseMove:
            return MouseEventKind::Move;
        case desktop::MouseMessage::LeftButtonUp:
            return MouseEventKind::LeftUp;
        default:
            return std::nullopt;
    }
}

std::pair<GestureSender, GestureReceiver> make_gesture_channel() {
    auto queue = std::make_shared<UnboundedQueue<MouseGesture>>();
    return {GestureSender(queue), GestureReceiver(queue)};
}

void MouseHookState::attach(GestureSender sender) {
    std::optional<GestureSender> previous;
    {
        std::lock_guard lock(mutex_);
        tracker_.button_down = false;
        tracker_.click_pending = false;
        tracker_.dragged = false;
        previous = std::exchange(sender_, std::move(sender));
    }
    // The previous sender closes its queue outside the lock.
}

void MouseHookState::detach() {
    std::optional<GestureSender> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(sender_, std::nullopt);
    }
}

std::optional<PressedWindow> pressed_window(desktop::Windows& windows, desktop::Point point) {
    const desktop::WindowHandle under = windows.window_from_point(point);
    const desktop::WindowHandle top = under ? windows.get_ancestor_root(under) : 0;
    if (top == 0)
        return std::nullopt;
    auto rect = windows.get_window_rect(top);
    if (!rect)
        return std::nullopt;
    // The top-level window is the application's own; a point on it outside
    // its rectangle is on the frame around it.
    return PressedWindow{top, *rect, rect->contains(point)};
}

bool MouseHookState::moves_a_window(const PressedWindow& pressed) const {
    if (!pressed.on_content)
        return true;
    auto now = windows_->get_window_rect(pressed.window);
    return now && *now != pressed.rect;
}

void MouseHookState::handle(MouseEventKind event, std::int32_t x, std::int32_t y,
                            std::uint32_t time, std::optional<std::uint64_t> primary_changes) {
    // The window under a press, looked at before the lock is taken: the
    // desktop's answer may take a moment.
    std::optional<PressedWindow> pressed;
    if (event == MouseEventKind::LeftDown && windows_)
        pressed = pressed_window(*windows_, desktop::Point{x, y});
    MouseGesture gesture;
    std::optional<PressedWindow> gesture_pressed;
    {
        std::lock_guard lock(mutex_);
        if (event == MouseEventKind::LeftDown) {
            pressed_ = pressed;
            primary_at_press_ = primary_changes;
        }
        gesture = tracker_.feed(event, x, y, time);
        // A release that ends a gesture is counted as it is sent.
        if (event == MouseEventKind::LeftDown ||
            (event == MouseEventKind::LeftUp && gesture.kind == MouseGestureKind::None)) {
            ++button_events_;
        }
        if (gesture.kind == MouseGestureKind::None)
            return;
        gesture_pressed = pressed_;
    }
    const bool window_manager = gesture_pressed && windows_ && moves_a_window(*gesture_pressed);
    std::lock_guard lock(mutex_);
    ++button_events_;
    if (window_manager || !sender_)
        return;
    if (!sender_->send(gesture))
        sender_.reset();
}

std::optional<std::uint64_t> MouseHookState::primary_changes_at_press() const {
    std::lock_guard lock(mutex_);
    return primary_at_press_;
}

MouseGestureTracker MouseHookState::tracker() const {
    std::lock_guard lock(mutex_);
    return tracker_;
}

std::uint64_t MouseHookState::button_events() const {
    std::lock_guard lock(mutex_);
    return button_events_;
}

bool MouseHookState::has_sender() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
}

std::shared_ptr<MouseHookState> init_gesture_state(desktop::Windows& metrics,
                                                   std::shared_ptr<desktop::Windows> windows) {
    const std::uint32_t time = metrics.get_double_click_time();
    const std::int32_t width = metrics.get_system_metrics(desktop::SystemMetric::DoubleClickWidth);
    const std::int32_t height =
        metrics.get_system_metrics(desktop::SystemMetric::DoubleClickHeight);
    return std::make_shared<MouseHookState>(make_gesture_tracker(time, width, height),
                                            std::move(windows));
}

std::intptr_t mouse_hook_proc(MouseHookState& state, desktop::MouseHook& hook, std::int32_t code,
                              std::uint32_t message,
                              const desktop::MouseHookEvent* event) noexcept {
    if (code >= 0 && event != nullptr) {
        if (auto kind = tracked_event_kind(message)) {
            // The desktop calls this from its own code: nothing may unwind
            // into it, and a gesture lost to a failed allocation is harmless.
            try {
                std::optional<std::uint64_t> primary;
                if (*kind == MouseEventKind::LeftDown)
                    primary = hook.primary_selection_changes();
                state.handle(*kind, event->point.x, event->point.y, event->time, primary);
            } catch (...) {
            }
        }
    }
    return hook.call_next_hook_ex(code, message, event);
}

void run_mouse_hook(std::shared_ptr<desktop::MouseHook> hook, std::shared_ptr<MouseHookState> state,
                    GestureSender gestures, ReplySender<bool> installed, std::stop_token stop) {
    state->attach(std::move(gestures));

    // The procedure holds the hook facility by plain pointer: the facility
    // keeps the procedure until unhooking, and this thread keeps the facility.
    desktop::MouseHook* facility = hook.get();
    desktop::LowLevelMouseProc proc = [state, facility](std::int32_t code, std::uint32_t message,
                                                        const desktop::MouseHookEvent* event) {
        return mouse_hook_proc(*state, *facility, code, message, event);
    };
    auto module = hook->get_module_handle();
    auto handle = module
                      ? hook->set_windows_hook_ex_mouse_ll(std::move(proc), *module)
                      : desktop::Win32Result<desktop::HookHandle>(std::unexpected(module.error()));
    if (!handle) {
        state->detach();
        (void)installed.send(false);
        return;
    }
    (void)installed.send(true);

    {
        // A stop request (also one made before this point) ends the loop.
        const desktop::ThreadId self = hook->get_current_thread_id();
        std::stop_callback quit(stop, [facility, self] { (void)facility->post_quit(self); });
        // Messages are neither translated nor dispatched: the loop only lets
        // the desktop call the hook procedure on this thread.
        while (hook->get_message() > 0) {
        }
    }

    (void)hook->unhook_windows_hook_ex(*handle);
    state->detach();
}

MouseHookStart start_mouse_hook(const desktop::Desktop& platform,
                                std::shared_ptr<MouseHookState> state,
                                std::chrono::nanoseconds install_wait) {
    MouseHookStart start{std::unexpected(access_denied_failure()), {}};
    if (!platform.mouse_hook || !platform.threads)
        return start;

    auto [sender, receiver] = make_gesture_channel();
    auto [installed_sender, installed_receiver] = make_reply_channel<bool>();
    auto thread = platform.threads->start_thread(
        mouse_hook_thread_name,
        [hook = platform.mouse_hook, state = std::move(state), sender = std::move(sender),
         installed = std::move(installed_sender)](std::stop_token stop) mutable {
            run_mouse_hook(std::move(hook), std::move(state), std::move(sender),
                           std::move(installed), std::move(stop));
        });
    if (!thread)
        return start;
    start.thread = std::move(*thread);

    // Nothing within the wait, a refusal or a thread that ended without an
    // answer all leave the monitor without gestures; the receiver is dropped
    // here, so a hook installed later only finds its queue closed.
    auto answer = installed_receiver.wait_until(std::chrono::steady_clock::now() + install_wait);
    if (answer && *answer)
        start.gestures = std::move(receiver);
    return start;
}

}  // namespace velnara::capture
