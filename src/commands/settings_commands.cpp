#include "commands/settings_commands.hpp"

#include "capture/applications.hpp"
#include "capture/clipboard_diagnostics.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "text/text_rules.hpp"

namespace velnara::commands {
namespace {

// U+0000 to U+001F and U+007F to U+009F, in valid UTF-8 (the C1 controls are
// the two-byte sequences C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f)
            return true;
        if (b == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

constexpr std::size_t max_executable_characters = 512;

// `executable` is already trimmed.
bool acceptable_executable_text(std::string_view executable) {
    if (executable.empty())
        return false;
    if (text::count_code_points(executable) > max_executable_characters)
        return false;
    if (has_control_character(executable))
        return false;
    return capture::normalize_executable_name(executable).has_value();
}

}  // namespace

std::expected<domain::AppSettings, CommandError> get_settings(AppState& state) {
    return or_command_error(state.settings.read());
}

std::expected<std::vector<domain::ModelProfile>, CommandError> list_models(AppState& state) {
    auto settings = or_command_error(state.settings.read());
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    return std::move(settings->models);
}

std::expected<std::vector<domain::ActionTemplate>, CommandError> list_actions(AppState& state) {
    auto settings = or_command_error(state.settings.read());
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    return domain::retain_enabled_actions(std::move(settings->actions));
}

std::expected<std::vector<domain::ActionTemplate>, CommandError> reset_actions(AppState& state) {
    auto settings = or_command_error(state.settings.read());
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    settings->actions = domain::default_actions();
    auto written = or_command_error(state.settings.write(std::move(*settings)));
    if (!written)
        return std::unexpected(std::move(written.error()));
    return std::move(written->actions);
}

std::expected<domain::AppSettings, CommandError> save_settings(domain::AppSettings settings,
                                                               ShellPort& shell, AppState& state) {
    if (!domain::acceptable_shortcut(settings.capture.shortcut)) {
        return std::unexpected(CommandError::invalid_shortcut());
    }
    if (!settings::validate_settings(settings))
        return std::unexpected(CommandError::settings_unavailable());

    auto stored = or_command_error(state.settings.read());
    if (!stored)
        return std::unexpected(std::move(stored.error()));

    // The texts are compared as stored, untrimmed: a blank added at one end
    // is a change, and the registration then carries the blank too.
    const bool shortcut_changed = stored->capture.shortcut != settings.capture.shortcut;
    std::optional<std::string> previously_registered;
    if (shortcut_changed) {
        previously_registered = shell.current_shortcut();
        if (!shell.apply_shortcut(settings.capture.shortcut)) {
            return std::unexpected(CommandError::shortcut_unavailable());
        }
    }

    auto written = or_command_error(state.settings.write(std::move(settings)));
    if (!written) {
        // The registration the call found is put back: the one registered,
        // which after a start-up fallback need not be the stored text.
        if (shortcut_changed)
            shell.restore_shortcut(previously_registered);
        return std::unexpected(std::move(written.error()));
    }

    shell.relabel_capture_item(written->capture.shortcut);
    shell.apply_theme(written->theme);
    if (written->capture.automatic_capture != stored->capture.automatic_capture) {
        shell.relabel_automatic_capture_item(written->capture.automatic_capture);
    }
    return written;
}

std::expected<std::vector<std::string>, CommandError> exclude_application(
    const std::string& executable, AppState& state) {
    const std::string_view trimmed = text::trim_white_space(executable);
    if (!acceptable_executable_text(trimmed))
        return std::unexpected(CommandError::invalid_application());
    const std::optional<std::string> name = capture::normalize_executable_name(trimmed);

    // One hold from the load to the save, so no other writer slips in between.
    const settings::SettingsStore::Hold held = state.settings.hold();
    auto settings = or_command_error(state.settings.load(held));
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    if (auto flags = state.settings.refresh_credential_flags(held, settings->models); !flags) {
        return std::unexpected(to_command_error(flags.error()));
    }

    std::vector<std::string>& denylist = settings->capture.application_denylist;
    bool present = false;
    for (const std::string& entry : denylist) {
        if (capture::normalize_executable_name(entry) == name) {
            present = true;
            break;
        }
    }
    // Kept as typed, so the settings panel shows what the user chose.
    if (!present)
        denylist.emplace_back(trimmed);

    // Saved even when nothing was added: loading may have migrated the file
    // or changed credential flags.
    if (auto saved = state.settings.save(held, *settings); !saved)
        return std::unexpected(to_command_error(saved.error()));
    return std::move(denylist);
}

std::vector<domain::RunningApplication> list_running_applications(const desktop::Desktop& desktop) {
    return capture::list_running_applications(*desktop.windows);
}

domain::DiagnosticsReport clipboard_diagnostics(const desktop::Desktop& desktop) {
    return capture::clipboard_diagnostics(desktop);
}

}  // namespace velnara::commands
