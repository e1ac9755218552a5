/*
 * Builds the state that command tests hand straight to the command functions, without a host, and
 * lets them write and read back the settings file it points at.
 */
#pragma once
// A command state in a temporary directory: a real settings file and history
// database, the in-memory credential store, and an AI client.

#include <filesystem>
#include <memory>
#include <string>

#include "commands/app_state.hpp"
#include "domain/settings_document.hpp"
#include "services/ai/ai_client.hpp"
#include "services/credentials/memory_credential_store.hpp"
#include "services/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace velnara::ai::testing {

class CommandFixture {
  public:
    CommandFixture()
        : store(std::make_shared<credentials::MemoryCredentialStore>()),
          state(dir_ / "settings.json", store,
                std::make_shared<AiClient>(
                    *HttpClient::create(HttpClientOptions{std::chrono::seconds(20)})),
                *history::HistoryStore::open(dir_ / "history.sqlite3")),
          ai(*state.ai) {}
    // Writes the settings file with these profiles.
    void save_models(std::vector<domain::ModelProfile> models) {
        // Starts from the defaults on every call, so a second call replaces the earlier models. A
        // failure throws, because this also runs in constructors of test fixtures, where gtest's
        // ASSERT macros cannot be used.
        domain::AppSettings settings = domain::default_settings();
        settings.models = std::move(models);
        auto saved = settings::save_settings_file(state.settings.path(), settings);
        if (!saved)
            throw std::runtime_error("settings could not be saved");
    }

    domain::AppSettings load() { return *settings::load_settings(state.settings.path()); }

    static domain::ModelProfile profile(const std::string& base, domain::AuthMode mode) {
        domain::ModelProfile p;
        p.id = json::Uuid::generate_v4();
        p.name = "Loopback";
        p.endpoint = *endpoint::parse_chat_endpoint(base);
        p.model = "test-model";
        p.auth_mode = mode;
        return p;
    }

  private:
    // Declared before state because the constructor builds state's paths from it, and members are
    // initialised in declaration order. It is also destroyed after state.
    test::TempDir dir_;

  public:
    std::shared_ptr<credentials::MemoryCredentialStore> store;
    commands::AppState state;
    // Refers into state, so it must stay declared after it.
    AiClient& ai;
};

}  // namespace velnara::ai::testing
