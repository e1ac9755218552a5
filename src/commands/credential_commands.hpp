#pragma once
// The commands that store and remove the API key of a model profile. Each
// holds the settings lock from its load to its save, so that the profile's
// credentialId and hasCredential in settings.json follow the store.

#include <expected>

#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "domain/model_profile.hpp"

namespace velnara::commands {

// Stores the secret, trimmed of white space, under the profile's key. The
// request's secret text is wiped before this returns, whatever the outcome.
[[nodiscard]] std::expected<domain::CredentialStatus, CommandError> set_model_credential(
    domain::SetCredentialRequest request, AppState& state);

// Removes whatever is stored under the profile's key, whatever its mode.
[[nodiscard]] std::expected<domain::CredentialStatus, CommandError> delete_model_credential(
    const json::Uuid& model_profile_id, AppState& state);

}  // namespace velnara::commands
