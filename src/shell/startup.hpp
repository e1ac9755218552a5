#pragma once
// Start-up: the setup step that prepares the directories, the stores, the
// HTTP client, the managed state, the global shortcut, the tray and the
// selection monitor, and the run that follows. Everything goes through the
// Host interface, so the same start-up serves the desktop host, the headless
// host of the tests and the command runner.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/desktop/desktop.hpp"
#include "capture/selection_monitor.hpp"
#include "host/host.hpp"
#include "services/credentials/credential_store.hpp"

namespace velnara::shell {

inline constexpr std::string_view application_identifier = "com.velnara.desktop";

struct SetupOptions {
    // The environment (VELNARA_CONFIG_DIR, VELNARA_DATA_DIR, XDG_CONFIG_HOME, HOME).
    std::function<std::optional<std::string>(std::string_view name)> getenv;
    // The credential store bound to the service name "Velnara"; the Secret
    // Service unless a caller (tests, the command runner) gives another.
    std::function<std::shared_ptr<credentials::CredentialStore>()> make_credentials;
    // The desktop the capture runtime runs on.
    desktop::Desktop desktop;
};

struct SetupError {
    std::string message;  // the display text start-up ends with
};

// The setup step, in its fixed order, on the host's main loop. It first
// installs the command dispatch as the host's command handler (calls that
// need state not registered yet get the host's not-managed text), and
// registers the desktop as managed state beside the capture
// runtime for the commands that list applications and run diagnostics.
[[nodiscard]] std::expected<void, SetupError> setup_app(host::Host& host,
                                                        const SetupOptions& options);

// Installs the setup step on the host's main loop and runs the loop through
// `run_loop`, which returns the exit code once the loop has ended. A failed
// setup is fatal: its text goes to standard error and the loop ends with
// exit code 1. The command tasks are waited for and the selection monitor is
// stopped before this returns, so the host can be torn down afterwards.
int run_app(host::Host& host, SetupOptions options, const std::function<int()>& run_loop);

// The running selection monitor, kept as managed state for the life of the
// process.
class SelectionMonitorSlot {
  public:
    void set(capture::SelectionMonitor monitor);
    // Ends the monitor's threads and waits for them (at most for the capture
    // in progress). Safe to call more than once.
    void stop();
    bool running() const;
    // Automatic capture was switched: see SelectionMonitor::settings_changed.
    void settings_changed() const;

  private:
    mutable std::mutex mutex_;  // guards monitor_ only; never held while the monitor ends
    capture::SelectionMonitor monitor_;
};

// Stops the selection monitor, if setup started one. Whoever tears the host
// down calls this first: a monitor's capture calls the host's windows.
void stop_selection_monitor(host::Host& host);

// Tells the selection monitor, if setup started one, that automatic capture
// was switched on or off.
void wake_selection_monitor(host::Host& host);

}  // namespace velnara::shell
