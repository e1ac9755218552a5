/*
 * Settings reads and empty-text checks happen here, ahead of the call into the capture runtime
 * that does the work. A replace or copy refused by these checks returns its failure without
 * reaching the backend.
 */
#include "commands/selection_commands.hpp"

#include <chrono>

#include "capture/capture_delivery.hpp"
#include "capture/capture_failures.hpp"
#include "capture/capture_rules.hpp"
#include "commands/command_error.hpp"

namespace velnara::commands {

capture::CaptureResult capture_selection(std::optional<domain::CaptureTrigger> trigger,
                                         AppState& state, capture::SelectionRuntime& runtime) {
    auto settings = state.settings.read();
    // A failed read does not end the call: it is passed on as SettingsUnavailable, without the
    // store's own error, and capture_selection_body forms the result.
    std::expected<domain::CapturePreferences, capture::SettingsUnavailable> preferences =
        settings ? std::expected<domain::CapturePreferences, capture::SettingsUnavailable>(
                       std::move(settings->capture))
                 : std::unexpected(capture::SettingsUnavailable{});
    const std::int64_t now_ms = capture::wall_clock_ms(std::chrono::system_clock::now());
    // An empty optional never equals Automatic, so a missing trigger counts as manual.
    const bool automatic = trigger == domain::CaptureTrigger::Automatic;
    return capture::capture_selection_body(preferences, runtime, automatic, now_ms);
}

capture::ReplaceReply replace_selection(const json::Uuid& selection_id, std::string text,
                                        AppState& state, capture::SelectionRuntime& runtime) {
    auto settings = state.settings.read();
    if (!settings)
        return std::unexpected(capture::settings_unavailable_failure());
    // Only zero length is refused; a single blank goes on to the backend.
    if (text.empty())
        return std::unexpected(no_replacement_text());
    return runtime.backend().replace_selection(std::move(text), selection_id,
                                               settings->capture.clipboard_replacement);
}

// Reads no settings, so unreadable settings do not stop a copy.
capture::CopyReply copy_text(std::string text, capture::SelectionRuntime& runtime) {
    if (text.empty())
        return std::unexpected(no_text_to_copy());
    return runtime.backend().copy_text(std::move(text));
}

}  // namespace velnara::commands
