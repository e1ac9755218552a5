#pragma once
// Mouse gestures for automatic capture: the recogniser of drags and
// double-clicks, the state the hook procedure updates, the hook procedure
// itself and the thread `velnara-mouse-watch` whose message loop lets the
// desktop call it (on X11 it reads the server's raw mouse events).
//
// The hook sees every mouse event on the desktop, so the procedure does no
// capture work: it takes one lock, updates a few integers, posts a finished
// gesture to a queue that never blocks, and passes the event on unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "capture/capture_types.hpp"
#include "capture/channels.hpp"
#include "capture/desktop/desktop.hpp"
#include "capture/desktop/mouse_hook.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr const char* mouse_hook_thread_name = "velnara-mouse-watch";
inline constexpr std::chrono::seconds mouse_hook_install_wait{1};

enum class MouseEventKind : std::uint8_t { LeftDown, Move, LeftUp };

// Recognises a drag (the button held while the pointer moved at least the
// drag threshold) and a double-click (two clicks whose releases are within
// the double-click time and half the double-click rectangle). Times are the
// hook's millisecond stamps, which wrap at 2^32.
struct MouseGestureTracker {
    bool button_down = false;
    std::int32_t down_x = 0;
    std::int32_t down_y = 0;
    bool click_pending = false;
    std::int32_t click_x = 0;
    std::int32_t click_y = 0;
    std::uint32_t click_time = 0;
    std::int32_t drag_threshold = 5;
    std::uint32_t double_click_time = 500;
    std::int32_t double_click_max_dx = 2;
    std::int32_t double_click_max_dy = 2;
    bool dragged = false;

    // A gesture of kind none unless this event completes one.
    MouseGesture feed(MouseEventKind event, std::int32_t x, std::int32_t y, std::uint32_t time);

    friend bool operator==(const MouseGestureTracker&, const MouseGestureTracker&) = default;
};

// A tracker for the system's double-click time and double-click rectangle
// (width and height in pixels; the allowed distance is half of each).
MouseGestureTracker make_gesture_tracker(std::uint32_t double_click_time,
                                         std::int32_t double_click_width,
                                         std::int32_t double_click_height);

// The event kinds the tracker is fed; none for every other mouse message.
std::optional<MouseEventKind> tracked_event_kind(std::uint32_t message);

// An end of the gesture queue. Dropping or replacing it closes the queue, so
// the other end learns that this one is gone.
class GestureQueueEnd {
  public:
    explicit GestureQueueEnd(std::shared_ptr<UnboundedQueue<MouseGesture>> queue)
        : queue_(std::move(queue)) {}
    GestureQueueEnd(GestureQueueEnd&&) noexcept = default;
    GestureQueueEnd& operator=(GestureQueueEnd&& other) noexcept {
        if (this != &other) {
            close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    GestureQueueEnd(const GestureQueueEnd&) = delete;
    GestureQueueEnd& operator=(const GestureQueueEnd&) = delete;
    ~GestureQueueEnd() { close(); }

  protected:
    UnboundedQueue<MouseGesture>* queue() const { return queue_.get(); }
    std::weak_ptr<UnboundedQueue<MouseGesture>> weak_queue() const { return queue_; }

  private:
    void close() {
        if (queue_)
            (void)queue_->close();
        queue_.reset();
    }
    std::shared_ptr<UnboundedQueue<MouseGesture>> queue_;
};

// The hook's end: dropping it tells the monitor that no gesture will come any more.
class GestureSender : private GestureQueueEnd {
  public:
    using GestureQueueEnd::GestureQueueEnd;

    // Never waits; false once the monitor's end is gone.
    bool send(const MouseGesture& gesture) { return queue() && queue()->push(gesture); }
};

// The monitor's end: dropping it stops the hook sending.
class GestureReceiver : private GestureQueueEnd {
  public:
    using GestureQueueEnd::GestureQueueEnd;

    // The next gesture in arrival order; timed_out at the deadline or on a
    // stop request; closed once the hook's end is gone and nothing waits.
    [[nodiscard]] std::expected<MouseGesture, WaitEnd> receive_until(
        std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
        return queue()->pop_until(deadline, std::move(stop));
    }
    // As receive_until, on `clock`; without a deadline as receive, but
    // timed_out on a stop request.
    [[nodiscard]] std::expected<MouseGesture, WaitEnd> receive_on(
        platform::WaitClock& clock, std::optional<std::chrono::steady_clock::time_point> deadline,
        std::stop_token stop) {
        return queue()->pop_on(clock, deadline, std::move(stop));
    }
    // The next gesture, however long that takes; none on a stop request or
    // once the hook's end is gone and nothing waits.
    std::optional<MouseGesture> receive(std::stop_token stop) { return queue()->pop(stop); }
    // The gesture already waiting, if any, without waiting (and without
    // sleeping in the kernel for a deadline already past): a wait whose stop
    // was requested before it began only looks.
    std::optional<MouseGesture> take_waiting() {
        std::stop_source looked;
        looked.request_stop();
        auto waiting =
            queue()->pop_until(std::chrono::steady_clock::time_point::max(), looked.get_token());
        return waiting ? std::optional<MouseGesture>(*waiting) : std::nullopt;
    }

    // Ends a wait of this receiver from any thread with a gesture of kind
    // none; does nothing once the queue is closed.
    std::function<void()> waker() const {
        return [queue = weak_queue()] {
            if (auto open = queue.lock())
                (void)open->push(MouseGesture{});
        };
    }
};

std::pair<GestureSender, GestureReceiver> make_gesture_channel();

// The window a press landed on, as it was at the press.
struct PressedWindow {
    desktop::WindowHandle window = 0;  // the top-level window
    desktop::Rect rect;                // its rectangle then
    bool on_content = true;            // inside it, not on the frame the window manager draws
};

// What the hook procedure updates: the tracker and the sending end of the
// gesture queue, under one lock that is held only for the update and the
// non-blocking send.
//
// Not every drag or double-click selects text: one that moves or resizes a
// window, or begins on a window's frame (its title bar, its border), is
// the window manager's, and is not sent. With `windows` the state looks at
// the window under each press and again at the release that ends a gesture.
class MouseHookState {
  public:
    explicit MouseHookState(MouseGestureTracker tracker,
                            std::shared_ptr<desktop::Windows> windows = nullptr)
        : tracker_(tracker), windows_(std::move(windows)) {}

    // The hook thread starting: forgets any half-seen press, click or drag
    // and puts `sender` in place of the previous one.
    void attach(GestureSender sender);
    // The hook thread ending, or its installation failing.
    void detach();

    // One tracked event. A finished gesture is sent; when the monitor's end
    // is gone the sender is dropped and nothing is sent from then on.
    // `primary_changes`: the desktop's count of primary selection changes
    // at this event, kept for the last press.
    void handle(MouseEventKind event, std::int32_t x, std::int32_t y, std::uint32_t time,
                std::optional<std::uint64_t> primary_changes = std::nullopt);

    MouseGestureTracker tracker() const;
    bool has_sender() const;
    // How many left-button presses and releases the hook has seen. A gesture
    // is sent in the same step as its release is counted.
    std::uint64_t button_events() const;
    // The desktop's count of primary selection changes at the last press;
    // none when it counts none.
    std::optional<std::uint64_t> primary_changes_at_press() const;

  private:
    // Whether the gesture ending now belongs to the window manager.
    bool moves_a_window(const PressedWindow& pressed) const;

    mutable std::mutex mutex_;  // guards tracker_, button_events_, sender_ and the press
    MouseGestureTracker tracker_;
    std::uint64_t button_events_ = 0;
    std::optional<GestureSender> sender_;
    std::optional<PressedWindow> pressed_;
    std::optional<std::uint64_t> primary_at_press_;
    const std::shared_ptr<desktop::Windows> windows_;  // called on the hook's thread only
};

// The window under `point` as it is now; none when there is none.
std::optional<PressedWindow> pressed_window(desktop::Windows& windows, desktop::Point point);

// The state with the double-click time and metrics read now; later changes
// of the system's mouse settings are not seen. With `windows`, gestures of
// the window manager are told apart (see MouseHookState).
std::shared_ptr<MouseHookState> init_gesture_state(
    desktop::Windows& metrics, std::shared_ptr<desktop::Windows> windows = nullptr);

// The low-level mouse hook procedure: feeds the tracker with left-button and
// move events (only for code >= 0 and an event present) and always returns
// what the rest of the hook chain returns: it never swallows or changes input.
std::intptr_t mouse_hook_proc(MouseHookState& state, desktop::MouseHook& hook, std::int32_t code,
                              std::uint32_t message, const desktop::MouseHookEvent* event) noexcept;

// Body of the hook thread: installs the hook, reports the installation
// (true or false) through `installed`, then runs the message loop until a
// stop is requested or the loop ends, and removes the hook.
void run_mouse_hook(std::shared_ptr<desktop::MouseHook> hook, std::shared_ptr<MouseHookState> state,
                    GestureSender gestures, ReplySender<bool> installed, std::stop_token stop);

// The hook thread and, when the hook was installed in time, the gestures it
// recognises. The thread is kept even when the installation timed out, so
// that its owner can still end and join it; dropping the start ends the
// message loop and joins the thread.
struct MouseHookStart {
    std::expected<GestureReceiver, domain::SelectionUnavailable> gestures;
    std::jthread thread;
};

// Starts the hook thread and waits at most `install_wait` for the hook.
// Without a hook facility, when the thread cannot be created, the hook
// cannot be installed or no answer comes in time: accessDenied.
MouseHookStart start_mouse_hook(const desktop::Desktop& platform,
                                std::shared_ptr<MouseHookState> state,
                                std::chrono::nanoseconds install_wait = mouse_hook_install_wait);

}  // namespace velnara::capture
