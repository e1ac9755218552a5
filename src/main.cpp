// Velnara, the desktop program: the shell's start-up on the GTK host.
//
// The capture runtime runs on the simulated desktop with no script until the
// X11 desktop exists, so capture from other applications does not work yet.
// VELNARA_AUTOMATION=1 (tests only) lets WebKitWebDriver drive the windows.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/gtk/gtk_host.hpp"
#include "platform/os/sim/sim_desktop.hpp"
#include "platform/os/thread_name.hpp"
#include "shell/directories.hpp"
#include "shell/startup.hpp"

namespace velnara {
namespace {

constexpr int fatal_exit_code = 1;

int fatal(const std::string& text) {
    std::fprintf(stderr, "velnara: %s\n", text.c_str());
    return fatal_exit_code;
}

// What the program starts again with on a restart, taken before GTK reads
// (and edits) the arguments.
struct ProcessImage {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;

    static ProcessImage capture(int argc, char** argv) {
        ProcessImage image;
        for (int i = 0; i < argc; ++i)
            image.arguments.emplace_back(argv[i]);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            image.environment.emplace_back(*e);
        return image;
    }

    // Replaces this process by a fresh start of the same executable; returns
    // only when that fails.
    [[nodiscard]] std::string replace_process() const {
        std::vector<char*> args;
        for (const std::string& a : arguments)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        ::execve("/proc/self/exe", args.data(), env.data());
        return std::string("cannot start again: ") + std::strerror(errno);
    }
};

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

int run(int argc, char** argv) {
    const ProcessImage image = ProcessImage::capture(argc, argv);
    g_set_prgname("velnara");
    g_set_application_name("Velnara");
    // The shortcut, the selection and the window calls are X11's; a Wayland
    // session runs the program through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv))
        return fatal("cannot start without an X11 display (DISPLAY is not usable)");

    AppContext context;
    try {
        std::jthread builder([&context] {
            os::ThreadNameScope name("velnara-context");
            context = build_app_context();
        });
    } catch (const std::system_error& e) {
        return fatal(std::string("cannot start the context thread: ") + e.what());
    }
    if (context.failure)
        return fatal(*context.failure);

    int code = 0;
    bool restart = false;
    {
        auto desktop =
            os::sim::SimDesktop::create(os::sim::ClockSpec{.mode = os::sim::ClockMode::real_time});
        host::GtkHost host(std::move(context.host));
        EndOnSignals signals(host);
        shell::SetupOptions setup;
        setup.platform = desktop->platform();
        code = shell::run_app(host, std::move(setup), [&host] { return host.run(); });
        restart = host.restart_requested();
    }  // the views, the windows and the web processes' connections end here
    if (restart)
        return fatal(image.replace_process());
    return code;
}

}  // namespace
}  // namespace velnara

int main(int argc, char** argv) {
    return velnara::run(argc, argv);
}
