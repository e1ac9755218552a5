#pragma once
// The state every command shares, registered once at start-up and kept until
// the process ends; and the text of the global shortcut registered now.
//
// Each lock guards one thing. The standard mutex has no notion of a holder
// that failed, so a lock whose holder failed is simply taken again.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/ai/ai_client.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/history/history_store.hpp"

namespace velnara::commands {

struct AppState {
    AppState(std::filesystem::path settings_path, std::shared_ptr<credentials::CredentialStore> credentials,
             std::shared_ptr<ai::AiClient> ai, history::HistoryStore history);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // settings.json; read and written only through the settings store.
    const std::filesystem::path settings_path;
    // The store of model secrets, for the life of the process.
    const std::shared_ptr<credentials::CredentialStore> credentials;

    // The shared HTTP client and the table of in-flight chat requests (under
    // a lock of its own).
    const std::shared_ptr<ai::AiClient> ai;

    // The one connection to history.sqlite3, behind the history lock it holds.
    history::HistoryStore history;
    // Guards no value: serialises every load and save of the settings file.
    std::mutex settings_lock;
};

// The text of the global shortcut registered now; absent while none is.
class ShortcutRuntime {
public:
    std::optional<std::string> registered() const;
    void set_registered(std::optional<std::string> text);

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
};

}  // namespace velnara::commands
