// Velnara, the desktop program: the shell's start-up on the GTK host, with the
// tray, the global shortcut on X11 and capture from the X11 desktop.
//
// One copy runs per session: a second start asks the first to show its chat
// window and ends with 0 before it touches any file.
// --help and --version are answered before either.
// VELNARA_AUTOMATION=1 (tests only) lets WebKitWebDriver drive the windows.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/desktop/x11/x11_desktop.hpp"
#include "host/app_windows.hpp"
#include "host/gtk/desktop/restart.hpp"
#include "host/gtk/desktop/single_instance.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/startup_probe.hpp"
#include "host/gtk/webkit_environment.hpp"
#include "platform/stack_thread.hpp"
#include "platform/thread_name.hpp"
#include "shell/command_line.hpp"
#include "shell/directories.hpp"
#include "shell/startup.hpp"
#include "shell/window_control.hpp"

namespace velnara {
namespace {

constexpr int fatal_exit_code = 1;
// The context is built on a thread of its own with a fixed stack, whatever the
// session's stack limit.
constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

int fatal(const std::string& text) {
    std::fprintf(stderr, "velnara: %s\n", text.c_str());
    return fatal_exit_code;
}

// The application context: everything fixed before the windows are made.
struct AppContext {
    host::GtkHostOptions host;
    std::optional<std::string> failure;
};

AppContext build_app_context() {
    AppContext context;
    auto dirs =
        shell::resolve_app_directories(shell::process_environment(), shell::application_identifier);
    if (!dirs) {
        context.failure = "start-up failed: " + dirs.error().message;
        return context;
    }
    context.host.data_dir = dirs->data_dir;
    // The cache is not configuration: it goes where the desktop keeps caches.
    context.host.cache_dir =
        shell::default_cache_directory(shell::process_environment(), shell::application_identifier)
            .value_or(std::filesystem::path());
    context.host.assets = host::app_assets();
    const char* automation = std::getenv("VELNARA_AUTOMATION");
    context.host.automation = automation != nullptr && std::strcmp(automation, "1") == 0;
    return context;
}

// SIGTERM (the session ending) and SIGINT end the program as exit_application does.
class EndOnSignals {
  public:
    explicit EndOnSignals(host::GtkHost& host) : host_(host) {
        for (int signal : {SIGTERM, SIGINT})
            sources_.push_back(g_unix_signal_add(signal, &EndOnSignals::on_signal, this));
    }
    ~EndOnSignals() {
        for (guint id : sources_)
            g_source_remove(id);
    }
    EndOnSignals(const EndOnSignals&) = delete;
    EndOnSignals& operator=(const EndOnSignals&) = delete;

  private:
    static gboolean on_signal(gpointer data) {
        static_cast<EndOnSignals*>(data)->host_.exit(0);
        return G_SOURCE_CONTINUE;
    }

    host::GtkHost& host_;
    std::vector<guint> sources_;
};

// The command line's own answers; none when the program is to run.
std::optional<int> answer_command_line(int argc, char** argv) {
    const auto line = shell::parse_command_line(
        std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
    switch (line.action) {
        case shell::CommandLineAction::Run:
            return std::nullopt;
        case shell::CommandLineAction::Help:
            std::fputs(std::string(shell::usage_text()).c_str(), stdout);
            break;
        case shell::CommandLineAction::Version:
            std::puts(shell::version_text().c_str());
            break;
        case shell::CommandLineAction::Unknown:
            std::fputs(shell::unknown_argument_text(line.unknown).c_str(), stderr);
            return shell::usage_exit_code;
    }
    // A closed or full standard output is a failure, as for any command.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fatal("cannot write to standard output");
    return 0;
}

int run(int argc, char** argv) {
    if (auto answered = answer_command_line(argc, argv))
        return *answered;
    // Before any thread starts: it changes the environment.
    host::gtk::set_webkit_environment();
    // First of all: a second copy would find the shortcut taken, register a
    // fallback into the user's settings and add a second tray icon.
    host::gtk::SingleInstance instance = host::gtk::SingleInstance::acquire();
    if (instance.role() == host::gtk::InstanceRole::Second) {
        (void)instance.activate_first();
        return 0;
    }

    g_set_prgname("velnara");
    g_set_application_name("Velnara");
    // The shortcut, the selection and the window calls are X11's; a Wayland
    // session runs the program through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv))
        return fatal("cannot start without an X11 display (DISPLAY is not usable)");

    AppContext context;
    auto built = platform::run_on_thread_with_stack(context_thread_stack_bytes, [&context] {
        platform::ThreadNameScope name("velnara-context");
        context = build_app_context();
    });
    if (!built)
        return fatal("cannot start the context thread: " + built.error().message());
    if (context.failure)
        return fatal(*context.failure);

    auto desktop = desktop::x11::make_desktop_for_session();
    if (!desktop)
        return fatal("start-up failed: " + desktop.error().message);

    int code = 0;
    bool restart = false;
    {
        host::GtkHost host(std::move(context.host));
        EndOnSignals signals(host);
        std::optional<host::gtk::StartupProbe> probe;  // start-up benchmarks only
        if (host::gtk::StartupProbe::requested())
            probe.emplace(
                std::array{host.web_view(host::toolbar_label), host.web_view(host::chat_label)});
        instance.set_on_activate([&host] { shell::show_chat_window(host); });
        shell::SetupOptions setup;
        setup.desktop = std::move(*desktop);
        code = shell::run_app(host, std::move(setup), [&host] { return host.run(); });
        instance.set_on_activate(nullptr);
        restart = host.restart_requested();
    }  // the tray, the shortcut grabs, then the views and windows end here
    if (restart) {
        // The new image sets its own; the instance name goes last, just before it starts.
        host::gtk::unset_webkit_environment();
        return fatal(host::gtk::restart_in_place(nullptr, nullptr, &instance).message);
    }
    return code;
}

}  // namespace
}  // namespace velnara

int main(int argc, char** argv) {
    return velnara::run(argc, argv);
}
