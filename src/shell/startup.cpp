#include "shell/startup.hpp"

#include <cstdio>
#include <utility>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/http_client.hpp"
#include "services/credentials/secret_service_store.hpp"
#include "services/history/history_store.hpp"
#include "shell/capture_host.hpp"
#include "shell/command_port.hpp"
#include "shell/directories.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray.hpp"
#include "shell/window_control.hpp"

namespace velnara::shell {
namespace {

constexpr int fatal_exit_code = 1;

std::unexpected<SetupError> fail(std::string message) {
    return std::unexpected(SetupError{std::move(message)});
}

}  // namespace

void SelectionMonitorSlot::set(capture::SelectionMonitor monitor) {
    capture::SelectionMonitor previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(monitor_, std::move(monitor));
    }
}

void SelectionMonitorSlot::stop() {
    capture::SelectionMonitor ending;
    {
        std::lock_guard lock(mutex_);
        ending = std::exchange(monitor_, capture::SelectionMonitor{});
    }
    // `ending` stops and joins here, outside the lock.
}

bool SelectionMonitorSlot::running() const {
    std::lock_guard lock(mutex_);
    return monitor_.running();
}

void SelectionMonitorSlot::settings_changed() const {
    std::lock_guard lock(mutex_);
    monitor_.settings_changed();
}

void stop_selection_monitor(host::Host& host) {
    if (auto slot = host.state().get<SelectionMonitorSlot>())
        slot->stop();
}

void wake_selection_monitor(host::Host& host) {
    if (auto slot = host.state().get<SelectionMonitorSlot>())
        slot->settings_changed();
}

std::expected<void, SetupError> setup_app(host::Host& host, const SetupOptions& options) {
    // Page calls reach the commands from now on; those that need managed
    // state not registered yet get the host's not-managed text, which
    // the pages retry.
    install_command_handler(host);

    // The directories; the default must resolve even when both overrides count.
    const Getenv getenv = options.getenv ? options.getenv : process_environment();
    auto dirs = resolve_app_directories(getenv, application_identifier);
    if (!dirs)
        return fail(dirs.error().message);

    // The credential store.
    std::shared_ptr<credentials::CredentialStore> credentials =
        options.make_credentials ? options.make_credentials() : nullptr;
    if (!credentials) {
        credentials = std::make_shared<credentials::SecretServiceCredentialStore>(
            std::string(credentials::default_service_name));
    }

    // The paths. The configuration directory is made by the first settings save.
    std::filesystem::path settings_path = dirs->settings_path();

    // The history database, its directory created and its schema applied.
    auto history = history::HistoryStore::open(dirs->history_path());
    if (!history)
        return fail(std::string(history::history_error_text(history::HistoryError::Database)));

    // One HTTP client for all AI traffic.
    auto http =
        ai::HttpClient::create(ai::HttpClientOptions{.total_timeout = ai::default_total_timeout});
    if (!http)
        return fail(ai::ai_error_text(http.error()));
    auto ai_client = std::make_shared<ai::AiClient>(*http);

    // The managed state, in order.
    auto state =
        std::make_shared<commands::AppState>(std::move(settings_path), std::move(credentials),
                                             std::move(ai_client), std::move(*history));
    host.state().manage(state);
    // The desktop, for the commands that list applications and run the
    // clipboard diagnostics.
    host.state().manage(std::make_shared<desktop::Desktop>(options.desktop));
    if (!options.desktop.windows || !options.desktop.threads) {
        return fail("failed to create the accessibility worker");
    }
    auto runtime = capture::SelectionRuntime::start(options.desktop);
    if (!runtime)
        return fail(runtime.error().message);
    host.state().manage(*runtime);
    auto shortcut_runtime = std::make_shared<ShortcutRuntime>();
    host.state().manage(shortcut_runtime);

    // The global shortcut, with its fallbacks and write-back.
    std::optional<std::string> registered =
        register_startup_shortcut(host, *state, *shortcut_runtime);

    // The host's own drawing for the pages follows the stored theme.
    if (auto settings = state->settings.read())
        apply_theme(host, settings->theme);

    // The tray.
    if (auto tray = build_tray(host, registered); !tray)
        return fail(tray.error().message);

    // The selection monitor, last, once everything it reads is registered.
    // A monitor that cannot start only means no automatic capture.
    auto slot = std::make_shared<SelectionMonitorSlot>();
    slot->set(capture::start_selection_monitor(options.desktop,
                                               std::make_shared<ShellCaptureHost>(host), *runtime));
    host.state().manage(slot);
    return {};
}

int run_app(host::Host& host, SetupOptions options, const std::function<int()>& run_loop) {
    host.post([&host, options = std::move(options)] {
        if (auto set_up = setup_app(host, options); !set_up) {
            std::fprintf(stderr, "velnara: start-up failed: %s\n", set_up.error().message.c_str());
            host.exit(fatal_exit_code);
        }
    });
    const int code = run_loop();
    // A capture in progress stops and gives the clipboard back, so that
    // nothing below waits for it.
    auto runtime = host.state().get<capture::SelectionRuntime>();
    if (runtime)
        runtime->shutdown();
    // Chats still streaming would hold the exit until their time-out.
    if (auto state = host.state().get<commands::AppState>())
        state->ai->cancel_all();
    // Both answer through the host; they end before whoever owns it tears it down.
    commands::wait_for_command_tasks(host);
    stop_selection_monitor(host);
    // What the program holds on the clipboard (an answer, or the user's
    // clipboard put back after a capture) outlives it where a clipboard
    // manager runs.
    if (auto desktop = host.state().get<desktop::Desktop>(); desktop && desktop->clipboard)
        desktop->clipboard->hand_over_clipboard_at_exit();
    return code;
}

}  // namespace velnara::shell
