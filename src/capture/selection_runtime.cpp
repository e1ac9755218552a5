/*
 * Carries one capture from the caller's preferences to a checked result. Starting creates the
 * worker client and pairs it with this process's id, which every outcome check later receives. A
 * capture then passes the debounce, the backend and the outcome check in that order; a failure at
 * any of them is returned to the caller and leaves the stored time of the last automatic capture
 * as it was.
 */
#include "capture/selection_runtime.hpp"

#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"
#include "capture/uia_worker.hpp"

namespace velnara::capture {

std::expected<std::shared_ptr<SelectionRuntime>, RuntimeStartError> SelectionRuntime::start(
    desktop::Desktop platform, std::chrono::nanoseconds reply_timeout) {
    // Read before `platform` is moved into the worker on the next statement.
    const desktop::ProcessId own_process_id = platform.windows->get_current_process_id();
    auto client = start_uia_worker(std::move(platform), own_process_id, reply_timeout);
    if (!client)
        return std::unexpected(
            RuntimeStartError{"failed to create the accessibility worker", client.error()});
    return std::make_shared<SelectionRuntime>(std::move(*client), own_process_id);
}

SelectionRuntime::SelectionRuntime(std::unique_ptr<SelectionBackend> backend,
                                   desktop::ProcessId own_process_id)
    : backend_(std::move(backend)), own_process_id_(own_process_id) {}

std::optional<std::int64_t> SelectionRuntime::last_automatic_capture_ms() const {
    std::lock_guard lock(mutex_);
    return last_automatic_capture_ms_;
}

CaptureResult SelectionRuntime::capture(const domain::CapturePreferences& preferences,
                                        bool automatic, const MouseGesture& gesture,
                                        std::int64_t now_ms, domain::AnchorRect* found_rect) {
    // Captures after a gesture and non-automatic ones skip the debounce, yet a successful gesture
    // capture still sets the time that later gestureless ones are measured against.
    if (automatic && gesture.kind == MouseGestureKind::None) {
        std::lock_guard lock(mutex_);
        if (is_debounced(last_automatic_capture_ms_, now_ms))
            return std::unexpected(debounced_failure());
    }

    CaptureRequest request;
    request.application_denylist = preferences.application_denylist;
    request.max_selection_characters = preferences.max_selection_characters;
    request.gesture = gesture;
    request.automatic = automatic;
    request.clipboard_fallback = preferences.clipboard_fallback;
    request.clipboard_fallback_without_preservation =
        preferences.clipboard_fallback_without_preservation;
    CaptureReply outcome = backend_->capture(std::move(request));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    // Copied now because the check below consumes the outcome.
    const domain::AnchorRect found = outcome->rect;

    CaptureResult captured = check_capture_outcome(std::move(*outcome), preferences, automatic,
                                                   gesture, own_process_id_);
    if (captured && automatic) {
        std::lock_guard lock(mutex_);
        // The time the caller passed in, not the time of the answer: a capture called with 10000
        // that takes 300 ms records 10000.
        last_automatic_capture_ms_ = now_ms;
    }
    // On failure the caller's rectangle keeps its previous value.
    if (captured && found_rect)
        *found_rect = found;
    return captured;
}

}  // namespace velnara::capture
