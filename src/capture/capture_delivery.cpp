/*
 * Runs one capture with the preferences the host has just read and turns the result into calls on
 * the host. Success, a denied application and the other failures each take their own way out, and
 * the host is the sole channel to the user.
 */
#include "capture/capture_delivery.hpp"

#include <chrono>

#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"

namespace velnara::capture {

CaptureResult capture_selection_body(
    const std::expected<domain::CapturePreferences, SettingsUnavailable>& preferences,
    SelectionRuntime& runtime, bool automatic, std::int64_t now_ms) {
    // Unreadable settings end here, before the runtime is asked for anything.
    if (!preferences)
        return std::unexpected(settings_unavailable_failure());
    return runtime.capture(*preferences, automatic, MouseGesture{}, now_ms);
}

void show_captured_selection(CaptureHost& host, const domain::SelectionCaptured& captured) {
    host.place_toolbar(captured);
    host.emit(selection_captured_event, domain::serialize_selection_captured(captured));
}

void handle_capture_result(CaptureHost& host, SelectionRuntime& runtime) {
    const std::int64_t now_ms = wall_clock_ms(std::chrono::system_clock::now());
    // The false marks this capture as manual rather than automatic.
    CaptureResult result =
        capture_selection_body(host.read_capture_preferences(), runtime, false, now_ms);
    if (result) {
        show_captured_selection(host, *result);
        return;
    }
    // A denied application is shown nothing at all, not even a failure.
    if (result.error().reason == domain::SelectionUnavailableReason::DeniedApplication)
        return;
    host.show_chat_window();
    host.emit(selection_unavailable_event, domain::serialize_selection_unavailable(result.error()));
}

}  // namespace velnara::capture
