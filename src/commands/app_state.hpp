#pragma once
// The state every command shares, registered once at start-up and kept until
// the process ends. Each store guards itself: the settings store holds the
// settings lock, the history store its connection's lock, the AI client its
// table of requests.

#include <filesystem>
#include <memory>

#include "services/ai/ai_client.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/history/history_store.hpp"
#include "services/settings/settings_store.hpp"

namespace velnara::commands {

struct AppState {
    AppState(std::filesystem::path settings_path,
             std::shared_ptr<credentials::CredentialStore> credentials,
             std::shared_ptr<ai::AiClient> ai, history::HistoryStore history);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The store of model secrets, for the life of the process.
    const std::shared_ptr<credentials::CredentialStore> credentials;
    // settings.json, read and written only through this store.
    settings::SettingsStore settings;

    // The shared HTTP client and the table of in-flight chat requests (under
    // a lock of its own).
    const std::shared_ptr<ai::AiClient> ai;

    // The one connection to history.sqlite3, behind the history lock it holds.
    history::HistoryStore history;
};

}  // namespace velnara::commands
