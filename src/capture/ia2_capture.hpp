#pragma once
// The IAccessible2 capture helper, thread `velnara-a11y-walk` (it walks the
// accessible objects, which this desktop answers through AT-SPI): the second
// capture method, for applications that expose their selection only through
// Active Accessibility with the IAccessible2 text interface. It walks the
// foreground window's accessible objects breadth first, collects their
// selected ranges with a screen rectangle each, picks the range that best
// fits the gesture or the cursor, and reads that range's text.
//
// Only one helper runs in the whole process: the worker sets the shared busy
// flag before starting one, and the helper clears it when it ends, however
// late. A helper whose answer comes too late runs on, detached, and its
// answer is dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capture_types.hpp"
#include "capture/channels.hpp"
#include "capture/desktop/desktop.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr const char* ia2_capture_thread_name = "velnara-a11y-walk";
inline constexpr std::size_t max_walk_objects = 500;
inline constexpr std::size_t max_walk_ranges = 16;
inline constexpr std::chrono::milliseconds ia2_wait_automatic{1200};
inline constexpr std::chrono::milliseconds ia2_wait_manual{1800};

using Ia2BusyFlag = std::shared_ptr<std::atomic<bool>>;

// What the worker hands the helper: plain values only, so that no COM object
// crosses between the two threads: the capture's own request, and the rest.
struct Ia2Request : CaptureRequest {
    std::chrono::nanoseconds wait_time{0};  // the helper's budget and the worker's wait
    desktop::WindowHandle window = 0;       // the foreground window at the start of the capture
    desktop::ProcessId process_id = 0;
    bool cursor_known = false;
    std::int32_t cursor_x = 0;
    std::int32_t cursor_y = 0;
    Ia2BusyFlag busy;
};

Ia2Request make_ia2_request(const CaptureRequest& request, desktop::WindowHandle window,
                            desktop::ProcessId process_id, std::optional<desktop::Point> cursor,
                            Ia2BusyFlag busy);

// The helper's success: the text without U+FFFC (not trimmed) and its rectangle.
struct Ia2Text {
    std::string text;
    domain::AnchorRect rect;
    friend bool operator==(const Ia2Text&, const Ia2Text&) = default;
};
using Ia2Result = std::expected<Ia2Text, domain::SelectionUnavailable>;

// The reply on the helper's queue: its result, or the mark of an abnormal stop.
struct Ia2Aborted {};
using Ia2Reply = std::variant<Ia2Result, Ia2Aborted>;

// One selected range found during the walk.
struct AccessibleTextSelection {
    desktop::AccessibleTextPtr text;  // holds the range until the walk is over
    domain::AnchorRect rect;
    std::int64_t length = 0;
    std::size_t ordinal = 0;  // ranges examined before this one in the whole walk
    std::int32_t start = 0;
    std::int32_t end = 0;
};

// The helper's body: every Windows call it makes is on the calling thread.
Ia2Result ia2_capture_worker(const desktop::Desktop& platform, desktop::WindowHandle target_window,
                             desktop::ProcessId target_process_id, const Ia2Request& request,
                             std::optional<desktop::Point> cursor,
                             std::chrono::nanoseconds wait_time);

// The thread's entry: runs the helper, clears the busy flag, then replies.
void ia2_thread_main(const desktop::Desktop& platform, const Ia2Request& request,
                     ReplySender<Ia2Reply> reply);

// The worker's IAccessible2 step: admits one helper at a time, starts it and
// waits for its answer at most the request's wait time.
Ia2Result run_ia2_step(const desktop::Desktop& platform, const Ia2Request& request);

// The box a drag or double-click covered; none without a gesture.
std::optional<domain::AnchorRect> gesture_rectangle(const MouseGesture& gesture);

// The index of the best candidate: one meeting the gesture box, then the
// nearest to the cursor, then the longest, then the first found.
std::size_t choose_selection_candidate(std::span<const AccessibleTextSelection> candidates,
                                       const std::optional<domain::AnchorRect>& gesture_rect,
                                       std::optional<desktop::Point> cursor);

// The text without any U+FFFC (the stand-in for embedded objects).
std::string strip_object_replacement_chars(std::string_view text);

// n empty VARIANTs for AccessibleChildren to fill.
std::vector<desktop::Variant> make_variant_array(std::size_t n);

// The accessible objects among the children, in order; simple child ids,
// null objects and objects without IAccessible are skipped.
std::vector<desktop::AccessiblePtr> collect_accessible_children(
    std::span<const desktop::Variant> children);

}  // namespace velnara::capture
