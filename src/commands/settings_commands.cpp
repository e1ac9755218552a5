#include "commands/settings_commands.hpp"

#include "domain/actions/builtin_actions.hpp"
#include "domain/text_rules.hpp"
#include "platform/windows/applications.hpp"
#include "platform/windows/clipboard_diagnostics.hpp"
#include "services/settings/settings_store.hpp"
#include "services/shortcut/shortcut_text.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray.hpp"

namespace velnara::commands {
namespace {

// Parses (trimmed) and needs Ctrl, Alt or the Windows key: Shift alone is
// not enough for a system-wide shortcut.
bool acceptable_shortcut_text(std::string_view text) {
    auto parsed = shortcut::parse_shortcut(domain::trim_white_space(text));
    if (!parsed) return false;
    return parsed->has(shortcut::modifier_ctrl) || parsed->has(shortcut::modifier_alt) ||
           parsed->has(shortcut::modifier_super);
}

// U+0000 to U+001F and U+007F to U+009F, in valid UTF-8 (the C1 controls are
// the two-byte sequences C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        if (b == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

constexpr std::size_t max_executable_characters = 512;

// `executable` is already trimmed.
bool acceptable_executable_text(std::string_view executable) {
    if (executable.empty()) return false;
    if (domain::count_code_points(executable) > max_executable_characters) return false;
    if (has_control_character(executable)) return false;
    return capture::normalize_executable_name(executable).has_value();
}

}  // namespace

std::expected<domain::AppSettings, CommandError> get_settings(AppState& state) {
    return settings::read_settings(state);
}

std::expected<std::vector<domain::ModelProfile>, CommandError> list_models(AppState& state) {
    auto settings = settings::read_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return std::move(settings->models);
}

std::expected<std::vector<domain::ActionTemplate>, CommandError> list_actions(AppState& state) {
    auto settings = settings::read_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return domain::retain_enabled_actions(std::move(settings->actions));
}

std::expected<std::vector<domain::ActionTemplate>, CommandError> reset_actions(AppState& state) {
    auto settings = settings::read_settings(state);
    if (!settings) return std::unexpected(std::move(settings.error()));
    settings->actions = domain::default_actions();
    auto written = settings::write_settings(state, std::move(*settings));
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(written->actions);
}

std::expected<domain::AppSettings, CommandError> save_settings(domain::AppSettings settings, framework::Host& host,
                                                               AppState& state) {
    if (!acceptable_shortcut_text(settings.capture.shortcut)) {
        return std::unexpected(CommandError::invalid_shortcut());
    }
    if (!settings::validate_settings(settings)) return std::unexpected(CommandError::settings_unavailable());

    auto stored = settings::read_settings(state);
    if (!stored) return std::unexpected(std::move(stored.error()));

    // The texts are compared as stored, untrimmed: a blank added at one end
    // is a change, and the registration then carries the blank too.
    const bool shortcut_changed = stored->capture.shortcut != settings.capture.shortcut;
    std::optional<std::string> previously_registered;
    if (shortcut_changed) {
        previously_registered = shell::current_shortcut(host);
        if (!shell::apply_shortcut(host, settings.capture.shortcut)) {
            return std::unexpected(CommandError::shortcut_unavailable());
        }
    }

    auto written = settings::write_settings(state, std::move(settings));
    if (!written) {
        // The registration the call found is put back: the one registered,
        // which after a start-up fallback need not be the stored text.
        if (shortcut_changed) (void)shell::restore_shortcut(host, previously_registered);
        return std::unexpected(std::move(written.error()));
    }

    shell::relabel_capture_item(host, written->capture.shortcut);
    if (written->capture.automatic_capture != stored->capture.automatic_capture) {
        shell::relabel_automatic_capture_item(host, written->capture.automatic_capture);
    }
    return written;
}

std::expected<std::vector<std::string>, CommandError> exclude_application(const std::string& executable,
                                                                         AppState& state) {
    const std::string_view trimmed = domain::trim_white_space(executable);
    if (!acceptable_executable_text(trimmed)) return std::unexpected(CommandError::invalid_application());
    const std::optional<std::string> name = capture::normalize_executable_name(trimmed);

    // One hold from the load to the save, so no other writer slips in between.
    std::lock_guard lock(state.settings_lock);
    auto settings = settings::load_settings(state.settings_path);
    if (!settings) return std::unexpected(CommandError::settings_unavailable());
    auto flags = settings::refresh_credential_flags(*state.credentials, settings->models);
    if (!flags) return std::unexpected(std::move(flags.error()));

    std::vector<std::string>& denylist = settings->capture.application_denylist;
    bool present = false;
    for (const std::string& entry : denylist) {
        if (capture::normalize_executable_name(entry) == name) {
            present = true;
            break;
        }
    }
    // Kept as typed, so the settings panel shows what the user chose.
    if (!present) denylist.emplace_back(trimmed);

    // Saved even when nothing was added: loading may have migrated the file
    // or changed credential flags.
    if (!settings::save_settings_file(state.settings_path, *settings)) {
        return std::unexpected(CommandError::settings_unavailable());
    }
    return std::move(denylist);
}

std::vector<domain::RunningApplication> list_running_applications(const os::Platform& platform) {
    return capture::list_running_applications(*platform.windows);
}

domain::DiagnosticsReport clipboard_diagnostics(const os::Platform& platform) {
    return capture::clipboard_diagnostics(platform);
}

}  // namespace velnara::commands
