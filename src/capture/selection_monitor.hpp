#pragma once
// Automatic capture: the thread `velnara-selection-monitor` captures the
// selection shortly after every mouse gesture and, when none comes, every
// 600 ms, and shows what it finds as the shortcut does. It runs whatever the
// settings say and reads them anew on every cycle, so switching automatic
// capture on or off takes effect at the next cycle.
//
// While a cycle finds automatic capture off, the monitor does not look on its
// own: it sleeps until a gesture comes or it is told that the settings
// changed (an idle program must not wake every 600 ms for nothing). Without
// a hook it looks every 600 ms, as it must to see the switch at all.
//
// A cycle without a gesture is the monitor looking on its own: it never
// sends the copy keys (the clipboard fallback is off for it), never reports
// a failure, and does not show again the selection it showed last. A gesture
// cycle always shows what it captured and reports failures, except for an
// application on the deny list, which sees nothing at all.
//
// Nor does a cycle without a gesture look when nothing could have changed
// what it would find since the last look: no key or button went down or up,
// the foreground window stayed, as the hook counts them, and the capture
// settings are the same. Once such a look stands, the monitor sleeps as it
// does while switched off, until input is counted, a gesture comes or the
// settings change: an idle program then wakes neither itself, nor the
// accessibility worker, nor the application it would ask. A selection an
// application changes on its own, with no input at all, is seen at the next
// input.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture_delivery.hpp"
#include "capture/capture_types.hpp"
#include "capture/desktop/desktop.hpp"
#include "capture/selection_runtime.hpp"
#include "domain/capture_records.hpp"
#include "platform/clock.hpp"

namespace velnara::capture {

inline constexpr const char* selection_monitor_thread_name = "velnara-selection-monitor";

struct MonitorTiming {
    // How long the monitor waits for a gesture before it looks on its own.
    std::chrono::milliseconds cycle{600};
    // The pause after a gesture, so the application has settled its selection.
    std::chrono::milliseconds gesture_pause{90};
    // How long input must have been quiet before a look is trusted to have
    // seen what the application made of it (a busy application or bus may
    // lag); a look after more recent input is followed by another.
    std::chrono::milliseconds input_settle{600};
    std::chrono::nanoseconds hook_install_wait = std::chrono::seconds{1};
};

// What tells one shown selection from another: the text and the rectangle
// where it was found (not the anchor, which after a gesture is the gesture's
// box while the selection itself has not moved).
std::string selection_key(std::string_view text, const domain::AnchorRect& found);

// The desktop's count of input activity as a cycle began.
struct InputMark {
    std::uint64_t count = 0;
    // Whether the latest input was at least the settle time ago.
    bool settled = false;
};

// The cycles of the monitor and what they remember: the key of the last
// selection shown and the input count at the last settled look. Time comes
// in as a parameter.
class SelectionMonitorState {
  public:
    SelectionMonitorState(CaptureHost& host, SelectionRuntime& runtime)
        : host_(host), runtime_(runtime) {}

    // One cycle; a gesture of kind none makes it a cycle without gesture.
    // `now_ms`: the wall clock in milliseconds since the Unix epoch.
    // `superseded`, asked when a cycle without gesture has captured: whether
    // the left button was pressed or released meanwhile. Its capture is then
    // not shown: what it found may be a selection made by a gesture that has
    // its own cycle to come, and one gesture is shown once.
    // `input`: the input count as the cycle began; without one (no hook is
    // counting) every cycle looks.
    // `primary_unchanged`: no application took the primary selection during
    // the gesture (where the desktop counts it), as one does when text is
    // selected in it. The copy keys never follow such a gesture, and where
    // accessibility sees no selection either, it selected nothing: the cycle
    // shows and reports nothing.
    void run_cycle(const MouseGesture& gesture, std::int64_t now_ms,
                   const std::function<bool()>& superseded = {},
                   std::optional<InputMark> input = std::nullopt, bool primary_unchanged = false);

    const std::optional<std::string>& last_capture_key() const { return last_capture_key_; }
    // Whether the last cycle read the settings and found automatic capture off.
    bool found_off() const { return found_off_; }
    // The input count of the last look that a cycle without gesture may
    // stand on, or none.
    std::optional<std::uint64_t> looked_at_input() const {
        return last_look_ ? std::optional(last_look_->input) : std::nullopt;
    }

  private:
    // A look that learnt what the application holds, after input had settled.
    struct Look {
        std::uint64_t input = 0;
        domain::CapturePreferences preferences;
    };

    CaptureHost& host_;
    SelectionRuntime& runtime_;
    std::optional<std::string> last_capture_key_;
    std::optional<Look> last_look_;
    bool found_off_ = false;
};

// How the shell tells a running monitor that the settings changed, so that a
// monitor asleep with automatic capture off looks again at once.
class MonitorWake {
  public:
    // Any thread; does nothing before the monitor waits for gestures.
    void settings_changed();
    // The monitor's side: what ends its wait.
    void attach(std::function<void()> waker);

  private:
    std::mutex mutex_;  // guards waker_
    std::function<void()> waker_;
};

// The monitor's loop: installs the mouse hook (without one it only looks on
// its own), then runs cycles until a stop is requested. The hook thread is
// ended and joined before it returns. Its cycles and pauses run on `clock`;
// the input's quiet time and the time of each capture (which spaces the
// looks on its own apart) are read from the desktop's clock, so the two must
// keep one time: the program passes the machine's for both, a test one clock
// it moves as both.
void run_selection_monitor(const desktop::Desktop& platform, CaptureHost& host,
                           SelectionRuntime& runtime, const MonitorTiming& timing,
                           std::stop_token stop, MonitorWake* wake = nullptr,
                           platform::WaitClock& clock = platform::steady_wait_clock());

// The running monitor. Dropping it stops both threads and waits for them (at
// most for the capture in progress).
class SelectionMonitor {
  public:
    SelectionMonitor() = default;
    SelectionMonitor(std::jthread thread, std::shared_ptr<MonitorWake> wake)
        : wake_(std::move(wake)), thread_(std::move(thread)) {}
    SelectionMonitor(SelectionMonitor&&) noexcept = default;
    SelectionMonitor& operator=(SelectionMonitor&&) noexcept = default;

    // False when the thread could not be created: no automatic capture.
    bool running() const { return thread_.joinable(); }

    // The settings were saved: a monitor asleep with automatic capture off
    // runs a cycle now.
    void settings_changed() const {
        if (wake_)
            wake_->settings_changed();
    }

  private:
    std::shared_ptr<MonitorWake> wake_;
    std::jthread thread_;
};

// Starts the monitor thread. A thread that cannot be created is no error the
// user sees: the program runs without automatic capture. Without `clock`
// the monitor waits on the machine's steady clock.
SelectionMonitor start_selection_monitor(desktop::Desktop platform,
                                         std::shared_ptr<CaptureHost> host,
                                         std::shared_ptr<SelectionRuntime> runtime,
                                         MonitorTiming timing = {},
                                         std::shared_ptr<platform::WaitClock> clock = nullptr);

}  // namespace velnara::capture
