#pragma once
// The commands as the pages meet them: the headless host started through the
// shell's setup step, with its settings and history files in a fresh
// directory, the in-memory credential store and a simulated desktop on which
// Notes (pid 200) has "hello" selected. Calls go through the host, so every
// reply and failure is the JSON text a page would receive.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "host/headless/headless_host.hpp"
#include "json/parser.hpp"
#include "services/credentials/memory_credential_store.hpp"
#include "services/settings/settings_store.hpp"
#include "shell/command_port.hpp"
#include "shell/startup.hpp"
#include "shortcut/shortcut_text.hpp"
#include "support/desktop_script.hpp"
#include "support/shortcut_identity.hpp"
#include "support/temp_dir.hpp"

namespace velnara::test {

class CommandHost {
  public:
    // With `start`, the setup step runs at once; without, the host serves
    // commands with nothing registered (as before start-up has run).
    explicit CommandHost(bool start = true) {
        host.set_shortcut_identity(shortcut_identity);
        shell::install_command_handler(host);
        if (start)
            start_up();
    }

    ~CommandHost() {
        commands::wait_for_command_tasks(host);
        shell::stop_selection_monitor(host);
    }

    void start_up() {
        shell::SetupOptions options;
        std::map<std::string, std::string, std::less<>> env{
            {"VELNARA_CONFIG_DIR", (dir / "config").string()},
            {"VELNARA_DATA_DIR", (dir / "data").string()},
            {"HOME", (dir / "home").string()},
        };
        options.getenv = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        };
        options.make_credentials = [this]() -> std::shared_ptr<credentials::CredentialStore> {
            if (credential_store)
                return credential_store;
            return credentials;
        };
        options.desktop = desktop->desktop();
        std::expected<void, shell::SetupError> set_up;
        host.run_on_loop([&] { set_up = shell::setup_app(host, options); });
        ASSERT_TRUE(set_up.has_value()) << set_up.error().message;
        state = host.state().get<commands::AppState>();
    }

    // One call with its arguments as JSON text; waits for the answer.
    host::CallResult call(std::string name, std::string_view args = "{}") {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed.has_value()) << args;
        return host.call(std::move(name), parsed ? *parsed : json::Value::object()).get();
    }

    std::filesystem::path settings_path() const { return dir / "config" / "settings.json"; }

    domain::AppSettings stored_settings() const {
        auto loaded = settings::load_settings(settings_path());
        EXPECT_TRUE(loaded.has_value());
        return loaded.value_or(domain::AppSettings{});
    }

    TempDir dir;
    std::shared_ptr<credentials::MemoryCredentialStore> credentials =
        std::make_shared<credentials::MemoryCredentialStore>();
    // Set before start-up to use another store (the Secret Service) instead.
    std::shared_ptr<credentials::CredentialStore> credential_store;
    std::shared_ptr<desktop::sim::SimDesktop> desktop = make_notes_desktop();
    std::shared_ptr<commands::AppState> state;
    // Declared last, so it goes first, while what its state uses is still here.
    host::HeadlessHost host;
};

}  // namespace velnara::test
