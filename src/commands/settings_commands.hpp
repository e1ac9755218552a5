#pragma once
// The commands on the settings document: the whole document, its model
// profiles, its actions and its application deny list; and the two capture
// layer lists the settings panel shows (running applications, clipboard
// diagnostics). The file, its lock, migration, check and atomic write are
// the settings store's; these bodies add the order of the steps, the
// shortcut rule with its rollback, the deny-list input rules and the tray
// labels that follow a save.

#include <expected>
#include <string>
#include <vector>

#include "capture/desktop/desktop.hpp"
#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "commands/shell_port.hpp"
#include "domain/action_template.hpp"
#include "domain/capture_records.hpp"
#include "domain/model_profile.hpp"
#include "domain/settings_document.hpp"

namespace velnara::commands {

[[nodiscard]] std::expected<domain::AppSettings, CommandError> get_settings(AppState& state);
[[nodiscard]] std::expected<std::vector<domain::ModelProfile>, CommandError> list_models(
    AppState& state);
// The enabled actions, in stored order.
[[nodiscard]] std::expected<std::vector<domain::ActionTemplate>, CommandError> list_actions(
    AppState& state);
// Puts back the six built-in actions in place of all actions; answers them.
[[nodiscard]] std::expected<std::vector<domain::ActionTemplate>, CommandError> reset_actions(
    AppState& state);

// Checks the shortcut and the document, registers a changed shortcut, writes
// the document and answers it as written. When the write fails after a new
// shortcut was registered, the shortcut registered before the call is put
// back. After a good write the tray shows the saved shortcut and, when it
// changed, the automatic-capture state.
[[nodiscard]] std::expected<domain::AppSettings, CommandError> save_settings(
    domain::AppSettings settings, ShellPort& shell, AppState& state);

// Adds an application to the deny list unless an entry already names the
// same executable; answers the whole list as saved. The text, trimmed, must
// be at most 512 characters without control characters and name an
// executable.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> exclude_application(
    const std::string& executable, AppState& state);

std::vector<domain::RunningApplication> list_running_applications(const desktop::Desktop& desktop);
domain::DiagnosticsReport clipboard_diagnostics(const desktop::Desktop& desktop);

}  // namespace velnara::commands
