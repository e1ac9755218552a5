#pragma once
// The shell's pieces on the headless host: a settings file and history
// database in a fresh directory, the managed state registered by hand as
// start-up registers it, and a simulated desktop with one application whose
// selection can be captured.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/selection_runtime.hpp"
#include "commands/app_state.hpp"
#include "host/headless/headless_host.hpp"
#include "services/credentials/memory_credential_store.hpp"
#include "services/settings/settings_store.hpp"
#include "shortcut/shortcut_text.hpp"
#include "support/desktop_script.hpp"
#include "support/shortcut_identity.hpp"
#include "support/temp_dir.hpp"

namespace velnara::test {

// The settings file as the store reads it.
inline domain::AppSettings load_stored_settings(const std::filesystem::path& path) {
    auto loaded = settings::load_settings(path);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(domain::AppSettings{});
}

class ShellFixture : public ::testing::Test {
  protected:
    ShellFixture() { host.set_shortcut_identity(shortcut_identity); }

    // Registers AppState, SelectionRuntime and ShortcutRuntime, in that order.
    void manage_state() {
        auto history = history::HistoryStore::open(dir / "data" / "history.sqlite3");
        ASSERT_TRUE(history.has_value());
        auto http = ai::HttpClient::create(ai::HttpClientOptions{});
        ASSERT_TRUE(http.has_value());
        state = std::make_shared<commands::AppState>(
            settings_path, credentials, std::make_shared<ai::AiClient>(*http), std::move(*history));
        host.state().manage(state);
        auto started = capture::SelectionRuntime::start(desktop->desktop());
        ASSERT_TRUE(started.has_value());
        runtime = *started;
        host.state().manage(runtime);
        shortcut_runtime = std::make_shared<shell::ShortcutRuntime>();
        host.state().manage(shortcut_runtime);
    }

    void write_settings_file(const domain::AppSettings& settings) {
        ASSERT_TRUE(settings::save_settings_file(settings_path, settings).has_value());
    }
    domain::AppSettings stored_settings() { return load_stored_settings(settings_path); }
    // A settings file that is not a settings document.
    void write_unreadable_settings() {
        std::filesystem::create_directories(settings_path.parent_path());
        write_file(settings_path, "{not json");
    }
    // Reads give the defaults, every write fails: the configuration
    // directory is a link to nowhere, so it can be neither read nor made.
    void make_settings_unwritable() {
        std::filesystem::create_directory_symlink(dir / "nowhere" / "config", dir / "config");
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : host.events())
            names.push_back(e.name);
        return names;
    }

    TempDir dir;
    std::filesystem::path settings_path = dir / "config" / "settings.json";
    std::shared_ptr<credentials::MemoryCredentialStore> credentials =
        std::make_shared<credentials::MemoryCredentialStore>();
    std::shared_ptr<desktop::sim::SimDesktop> desktop = make_notes_desktop();
    std::shared_ptr<commands::AppState> state;
    std::shared_ptr<capture::SelectionRuntime> runtime;
    std::shared_ptr<shell::ShortcutRuntime> shortcut_runtime;
    // Declared last: it goes first, joining its release threads while the
    // state they use is still here.
    host::HeadlessHost host;
};

}  // namespace velnara::test
