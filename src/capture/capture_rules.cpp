/*
 * Decides what becomes of a finished capture and does the bounded arithmetic for it.
 * check_capture_outcome runs the refusals in order, takes the anchor from choose_anchor and turns
 * it down when is_usable_rect does. Separately, union_of_rectangles rounds groups of doubles,
 * drops the unusable ones and merges the rest. Nothing is kept between calls, and sums that would
 * overflow are held at the bounds of their type.
 */
#include "capture/capture_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/applications.hpp"
#include "capture/capture_failures.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();

// Turns the last pixel inside a box into its exclusive edge. The largest value stays put, since
// adding 1 would overflow; a box starting there is empty and fails is_usable_rect.
std::int32_t plus_one(std::int32_t v) {
    return v == i32_max ? v : v + 1;
}

}  // namespace

std::int64_t saturating_difference(std::int64_t now, std::int64_t then) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(now, then, &out))
        return out;
    // A subtraction overflows only when the operands differ in sign, so a negative `then` means
    // the result was too large, otherwise too small.
    return then < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int32_t out = 0;
    if (!__builtin_add_overflow(a, b, &out))
        return out;
    // Only operands of the same sign can overflow, so the sign of b alone picks the bound.
    return b > 0 ? i32_max : i32_min;
}

bool is_debounced(std::optional<std::int64_t> last_automatic_capture_ms, std::int64_t now_ms) {
    if (!last_automatic_capture_ms)
        return false;
    // After a capture at 1000, 1299 is debounced and 1300 is not.
    return saturating_difference(now_ms, *last_automatic_capture_ms) < debounce_window_ms;
}

domain::AnchorRect choose_anchor(bool automatic, const MouseGesture& gesture,
                                 const domain::AnchorRect& found) {
    if (automatic && gesture.kind == MouseGestureKind::Drag) {
        // A drag may run in any direction, so the corners are sorted: (50, 80) to (20, 90) gives
        // 20, 80, 51, 91. The added 1 gives a perfectly level drag a height.
        return domain::AnchorRect{std::min(gesture.start_x, gesture.end_x),
                                  std::min(gesture.start_y, gesture.end_y),
                                  plus_one(std::max(gesture.start_x, gesture.end_x)),
                                  plus_one(std::max(gesture.start_y, gesture.end_y))};
    }
    if (automatic && gesture.kind == MouseGestureKind::DoubleClick) {
        return domain::AnchorRect{gesture.end_x, gesture.end_y, plus_one(gesture.end_x),
                                  plus_one(gesture.end_y)};
    }
    return found;
}

bool is_usable_rect(const domain::AnchorRect& rect) {
    return rect.left < rect.right && rect.top < rect.bottom;
}

CaptureResult check_capture_outcome(CaptureOutcome outcome,
                                    const domain::CapturePreferences& preferences, bool automatic,
                                    const MouseGesture& gesture,
                                    desktop::ProcessId own_process_id) {
    if (is_excluded_application(outcome.source_application, preferences.application_denylist)) {
        return std::unexpected(denied_application_error());
    }
    if (outcome.process_id == own_process_id)
        return std::unexpected(own_application_failure());
    if (text::is_blank(outcome.selection))
        return std::unexpected(empty_selection_failure());
    if (text::count_code_points(outcome.selection) > preferences.max_selection_characters) {
        return std::unexpected(selection_too_long_failure());
    }
    // The chosen anchor is checked, not outcome.rect, so an automatic drag or double click can
    // pass even when the worker's rectangle is empty.
    const domain::AnchorRect anchor = choose_anchor(automatic, gesture, outcome.rect);
    if (!is_usable_rect(anchor))
        return std::unexpected(missing_bounds_failure());
    domain::SelectionCaptured captured;
    captured.context.id = outcome.id;
    captured.context.selection = std::move(outcome.selection);
    captured.context.context = std::string();
    captured.context.source_application = std::move(outcome.source_application);
    captured.context.captured_at_ms = outcome.captured_at_ms;
    captured.anchor = anchor;
    captured.warning = std::move(outcome.warning);
    return captured;
}

std::chrono::nanoseconds capture_wait_time(const CaptureRequest& request,
                                           std::chrono::nanoseconds reply_timeout) {
    if (request.automatic && request.gesture.kind == MouseGestureKind::None)
        return reply_timeout;
    // Other requests wait at least 4200 ms. The type is spelled out because std::max cannot deduce
    // one from milliseconds and nanoseconds.
    return std::max<std::chrono::nanoseconds>(capture_wait, reply_timeout);
}

std::int64_t wall_clock_ms(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    if (since.count() < 0)
        return 0;
    // Whole seconds times 1000 plus the whole milliseconds of the rest.
    const auto secs = duration_cast<seconds>(since);
    const auto rest_ms = duration_cast<milliseconds>(since - secs).count();
    std::int64_t ms = 0;
    // Both parts are non-negative here, so an overflow can only be upward.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(secs.count()), std::int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::int64_t>(rest_ms), &ms)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return ms;
}

bool in_fallback_mask(domain::SelectionUnavailableReason reason) {
    using R = domain::SelectionUnavailableReason;
    switch (reason) {
        case R::NoFocusedElement:
        case R::NoTextPattern:
        case R::EmptySelection:
        case R::MissingBounds:
        case R::TimedOut:
            return true;
        // A reason added to the enum later gets no fallback until it is listed above.
        default:
            return false;
    }
}

std::int32_t round_to_i32(double value) {
    // NaN would fail both bound checks below and reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(i32_min))
        return i32_min;
    if (rounded >= static_cast<double>(i32_max))
        return i32_max;
    return static_cast<std::int32_t>(rounded);
}

domain::AnchorRect merge_rects(const domain::AnchorRect& a, const domain::AnchorRect& b) {
    return domain::AnchorRect{std::min(a.left, b.left), std::min(a.top, b.top),
                              std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

std::optional<domain::AnchorRect> union_of_rectangles(std::span<const double> values) {
    std::optional<domain::AnchorRect> merged;
    // Adding to i avoids size() - 4, which would wrap around for fewer than four values.
    for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
        const std::int32_t left = round_to_i32(values[i]);
        const std::int32_t top = round_to_i32(values[i + 1]);
        // Position and size are rounded separately: left 10.4 with width 20.4 ends at 10 + 20 =
        // 30, not 31.
        const domain::AnchorRect rect{left, top, saturating_add(left, round_to_i32(values[i + 2])),
                                      saturating_add(top, round_to_i32(values[i + 3]))};
        // A zero or negative size must not stretch the union; if no group is usable, the result
        // stays empty.
        if (!is_usable_rect(rect))
            continue;
        merged = merged ? merge_rects(*merged, rect) : rect;
    }
    return merged;
}

domain::AnchorRect to_anchor(const desktop::Rect& rect) {
    return domain::AnchorRect{rect.left, rect.top, rect.right, rect.bottom};
}

}  // namespace velnara::capture
