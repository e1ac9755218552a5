#pragma once
// A settings path in a fresh directory, a settings store over it with the
// in-memory credential store, and documents to store.

#include <memory>

#include "services/credentials/memory_credential_store.hpp"
#include "services/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace velnara::test {

inline domain::ModelProfile make_profile(std::string_view id, std::string_view name) {
    domain::ModelProfile profile;
    profile.id = json::Uuid::parse(id).value();
    profile.name = std::string(name);
    profile.endpoint = endpoint::parse_chat_endpoint("https://api.example.com/v1").value();
    profile.model = "gpt-test";
    return profile;
}

class SettingsFixture : public ::testing::Test {
  protected:
    TempDir dir;
    // The configuration directory does not exist until the first save.
    std::filesystem::path settings_path = dir / "config" / "settings.json";
    std::shared_ptr<credentials::MemoryCredentialStore> store =
        std::make_shared<credentials::MemoryCredentialStore>();
    std::unique_ptr<settings::SettingsStore> settings_store =
        std::make_unique<settings::SettingsStore>(settings_path, store);
};

}  // namespace velnara::test
