/*
 * Adapts the Host to the interface capture delivery calls: preferences come back as a value or a
 * single error, while toolbar and event failures are logged here and not returned to the caller.
 */
#include "shell/capture_host.hpp"

#include "commands/app_state.hpp"
#include "platform/failure_log.hpp"
#include "shell/window_control.hpp"

namespace velnara::shell {

std::expected<domain::CapturePreferences, capture::SettingsUnavailable>
ShellCaptureHost::read_capture_preferences() {
    auto state = host_.state().get<commands::AppState>();
    if (!state)
        return std::unexpected(capture::SettingsUnavailable{});
    // Reads the file afresh under the settings lock, so this can wait for a save in progress;
    // whatever the SettingsError, the caller gets the same SettingsUnavailable.
    auto settings = state->settings.read();
    if (!settings)
        return std::unexpected(capture::SettingsUnavailable{});
    return std::move(settings->capture);
}

void ShellCaptureHost::place_toolbar(const domain::SelectionCaptured& captured) {
    // Without shell:: the name would find this member, which hides the free function.
    if (auto placed = shell::place_toolbar(host_, captured); !placed)
        platform::report_failure("toolbar placement", placed.error().message);
}

void ShellCaptureHost::show_chat_window() {
    shell::show_chat_window(host_);
}

void ShellCaptureHost::emit(std::string_view event, std::string payload) {
    // Only the payload is moved away, so event can still name the failed delivery.
    if (auto sent = host_.emit(event, std::move(payload)); !sent)
        platform::report_failure("delivery of " + std::string(event), sent.error().message);
}

void deliver_manual_capture(host::Host& host) {
    auto runtime = host.state().get<capture::SelectionRuntime>();
    if (!runtime)
        return;
    ShellCaptureHost capture_host(host);
    capture::handle_capture_result(capture_host, *runtime);
}

}  // namespace velnara::shell
