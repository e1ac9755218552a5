#pragma once
// The decisions of the capture pipeline that depend only on their inputs:
// the debounce of automatic captures, the anchor, the checks on a finished
// capture, the waits, rectangle arithmetic and the fallback mask. Time comes
// in as a parameter, so each boundary can be tested exactly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "capture/capture_types.hpp"
#include "capture/desktop/types.hpp"
#include "domain/capture_preferences.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr std::int64_t debounce_window_ms = 300;
inline constexpr std::chrono::milliseconds capture_wait{4200};

// now - then, held at the bounds of a signed 64-bit value.
std::int64_t saturating_difference(std::int64_t now, std::int64_t then);
std::int32_t saturating_add(std::int32_t a, std::int32_t b);

// A gesture-less automatic capture less than 300 ms after the last successful
// automatic capture (a clock set back counts as less) is debounced.
bool is_debounced(std::optional<std::int64_t> last_automatic_capture_ms, std::int64_t now_ms);

// Where the toolbar goes: the gesture's box for automatic captures with a
// gesture, the rectangle the worker found otherwise.
domain::AnchorRect choose_anchor(bool automatic, const MouseGesture& gesture,
                                 const domain::AnchorRect& found);

bool is_usable_rect(const domain::AnchorRect& rect);

// The checks on what the worker captured, and the captured selection when
// they pass. The deny list comes first: a capture from a denied application
// must never surface as any other failure, since every other failure shows
// the chat window.
[[nodiscard]] CaptureResult check_capture_outcome(CaptureOutcome outcome,
                                                  const domain::CapturePreferences& preferences,
                                                  bool automatic, const MouseGesture& gesture,
                                                  desktop::ProcessId own_process_id);

// How long a caller waits for the worker's reply to a capture.
std::chrono::nanoseconds capture_wait_time(const CaptureRequest& request,
                                           std::chrono::nanoseconds reply_timeout);

// Milliseconds since the Unix epoch: 0 before it, held at the largest value.
std::int64_t wall_clock_ms(std::chrono::system_clock::time_point now);

// The reasons after which the worker may still try IAccessible2 and the clipboard.
bool in_fallback_mask(domain::SelectionUnavailableReason reason);

// A coordinate from UI Automation: nearest integer with halves away from
// zero, NaN as 0, held at the signed 32-bit bounds.
std::int32_t round_to_i32(double value);

// The smallest rectangle holding both.
domain::AnchorRect merge_rects(const domain::AnchorRect& a, const domain::AnchorRect& b);

// The union of the usable rectangles in groups of left, top, width, height;
// a trailing group of fewer than four values is ignored.
std::optional<domain::AnchorRect> union_of_rectangles(std::span<const double> values);

domain::AnchorRect to_anchor(const desktop::Rect& rect);

}  // namespace velnara::capture
