#include "commands/selection_commands.hpp"

#include <chrono>

#include "commands/command_error.hpp"
#include "platform/windows/capture_rules.hpp"
#include "services/settings/settings_store.hpp"

namespace velnara::commands {

capture::CaptureResult capture_selection(std::optional<domain::CaptureTrigger> trigger, AppState& state,
                                         capture::SelectionRuntime& runtime) {
    auto settings = settings::read_settings(state);
    if (!settings) return std::unexpected(selection_settings_unavailable());
    const std::int64_t now_ms = capture::wall_clock_ms(std::chrono::system_clock::now());
    const bool automatic = trigger == domain::CaptureTrigger::automatic;
    return runtime.capture(settings->capture, automatic, capture::MouseGesture{}, now_ms);
}

capture::ReplaceReply replace_selection(const json::Uuid& selection_id, std::string text, AppState& state,
                                        capture::SelectionRuntime& runtime) {
    auto settings = settings::read_settings(state);
    if (!settings) return std::unexpected(selection_settings_unavailable());
    if (text.empty()) return std::unexpected(no_replacement_text());
    return runtime.backend().replace_selection(std::move(text), selection_id,
                                               settings->capture.clipboard_replacement);
}

capture::CopyReply copy_text(std::string text, capture::SelectionRuntime& runtime) {
    if (text.empty()) return std::unexpected(no_text_to_copy());
    return runtime.backend().copy_text(std::move(text));
}

}  // namespace velnara::commands
