#include "commands/credential_commands.hpp"

#include "services/credentials/credential_store.hpp"
#include "services/credentials/secret_buffer.hpp"
#include "services/settings/settings_store.hpp"
#include "text/text_rules.hpp"

namespace velnara::commands {

namespace {

domain::ModelProfile* find_profile(domain::AppSettings& settings, const json::Uuid& id) {
    for (domain::ModelProfile& p : settings.models) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { credentials::wipe_string(text); }
};

}  // namespace

std::expected<domain::CredentialStatus, CommandError> set_model_credential(
    domain::SetCredentialRequest request, AppState& state) {
    const WipeOnExit wipe{request.secret};
    const std::string_view secret = text::trim_white_space(request.secret);
    if (secret.empty())
        return std::unexpected(CommandError::empty_credential());

    const settings::SettingsStore::Hold held = state.settings.hold();
    auto settings = or_command_error(state.settings.load(held));
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    domain::ModelProfile* profile = find_profile(*settings, request.model_profile_id);
    if (profile == nullptr)
        return std::unexpected(CommandError::model_not_found());
    if (profile->auth_mode == domain::AuthMode::None)
        return std::unexpected(CommandError::credential_not_used());

    const std::string key = credentials::model_credential_key(profile->id);
    if (auto stored = state.credentials->set_secret(key, secret); !stored)
        return std::unexpected(CommandError::credential_unavailable(stored.error()));
    profile->credential_id = key;
    profile->has_credential = true;
    // A failed save leaves the stored secret in place; the next read shows it.
    if (auto saved = state.settings.save(held, *settings); !saved)
        return std::unexpected(to_command_error(saved.error()));
    return domain::CredentialStatus{request.model_profile_id, true};
}

std::expected<domain::CredentialStatus, CommandError> delete_model_credential(
    const json::Uuid& model_profile_id, AppState& state) {
    const settings::SettingsStore::Hold held = state.settings.hold();
    auto settings = or_command_error(state.settings.load(held));
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    domain::ModelProfile* profile = find_profile(*settings, model_profile_id);
    if (profile == nullptr) {
        // The settings panel saves a profile's removal before it deletes the
        // key, so that a failed save never leaves a profile without its key.
        // The key of a profile that is gone is removed all the same; the
        // reply and the file stay as for any unknown id.
        (void)state.credentials->delete_secret(credentials::model_credential_key(model_profile_id));
        return std::unexpected(CommandError::model_not_found());
    }

    const std::string key = credentials::model_credential_key(profile->id);
    if (auto deleted = state.credentials->delete_secret(key); !deleted)
        return std::unexpected(CommandError::credential_unavailable(deleted.error()));
    profile->credential_id = key;
    profile->has_credential = false;
    if (auto saved = state.settings.save(held, *settings); !saved)
        return std::unexpected(to_command_error(saved.error()));
    return domain::CredentialStatus{model_profile_id, false};
}

}  // namespace velnara::commands
