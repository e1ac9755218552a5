#include "commands/app_state.hpp"

namespace velnara::commands {

AppState::AppState(std::filesystem::path settings_path, std::shared_ptr<credentials::CredentialStore> credentials,
                   std::shared_ptr<ai::AiClient> ai, history::HistoryStore history)
    : settings_path(std::move(settings_path)),
      credentials(std::move(credentials)),
      ai(std::move(ai)),
      history(std::move(history)) {}

std::optional<std::string> ShortcutRuntime::registered() const {
    std::lock_guard lock(lock_);
    return text_;
}

void ShortcutRuntime::set_registered(std::optional<std::string> text) {
    std::lock_guard lock(lock_);
    text_ = std::move(text);
}

}  // namespace velnara::commands
