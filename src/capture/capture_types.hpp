#pragma once
// The records that travel between the capture runtime and its worker thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/desktop/types.hpp"
#include "domain/capture_records.hpp"
#include "domain/selection_context.hpp"
#include "json/uuid.hpp"

namespace velnara::capture {

enum class MouseGestureKind : std::uint8_t { Drag, DoubleClick, None };

// Screen coordinates as the low-level mouse hook reports them. drag: start is
// where the button went down; doubleClick: where the first click was
// released. A capture without a gesture carries kind none and meaningless
// coordinates.
struct MouseGesture {
    std::int32_t start_x = 0;
    std::int32_t start_y = 0;
    std::int32_t end_x = 0;
    std::int32_t end_y = 0;
    MouseGestureKind kind = MouseGestureKind::None;
    friend bool operator==(const MouseGesture&, const MouseGesture&) = default;
};

// What the worker needs for one capture, copied out of the preferences.
struct CaptureRequest {
    std::vector<std::string> application_denylist;
    std::uint64_t max_selection_characters = 0;
    MouseGesture gesture;
    bool automatic = false;
    bool clipboard_fallback = false;
    bool clipboard_fallback_without_preservation = false;
    // Requested once the caller has its answer (or stopped waiting) or the
    // program ends: work still going on for the capture stops, and the
    // clipboard is given back.
    std::stop_token stop;
};

// The worker's reply to a successful capture.
struct CaptureOutcome {
    std::string selection;  // as captured, not trimmed
    std::optional<domain::CaptureWarning> warning;
    std::optional<domain::SourceApplication> source_application;
    json::Uuid id;
    domain::AnchorRect rect;
    std::int64_t captured_at_ms = 0;
    desktop::ProcessId process_id = 0;
    friend bool operator==(const CaptureOutcome&, const CaptureOutcome&) = default;
};

using CaptureReply = std::expected<CaptureOutcome, domain::SelectionUnavailable>;
using CaptureResult = std::expected<domain::SelectionCaptured, domain::SelectionUnavailable>;
using ReplaceReply = std::expected<domain::ReplaceResult, domain::SelectionUnavailable>;
using CopyReply = std::expected<void, domain::SelectionUnavailable>;

}  // namespace velnara::capture
