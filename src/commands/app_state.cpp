#include "commands/app_state.hpp"

namespace velnara::commands {

AppState::AppState(std::filesystem::path settings_path,
                   std::shared_ptr<credentials::CredentialStore> credentials,
                   std::shared_ptr<ai::AiClient> ai, history::HistoryStore history)
    : credentials(credentials),
      settings(std::move(settings_path), std::move(credentials)),
      ai(std::move(ai)),
      history(std::move(history)) {}

}  // namespace velnara::commands
