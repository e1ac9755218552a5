// Start-up of the desktop program: milliseconds from entering main until both
// pages have mounted (their #app holds content), with the program's own
// start-up (setup, stores, capture runtime) on the GTK host; and, as the
// yardstick, until an empty GTK main loop runs its first idle callback.
//
//     host_startup program     (VELNARA_CONFIG_DIR / VELNARA_DATA_DIR point at fresh directories)
//     host_startup empty
//
// Prints one number. bench/run_desktop runs each several times, one process per run.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "host/gtk/gtk_host.hpp"
#include "shell/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Probe {
    velnara::host::GtkHost* host = nullptr;
    int mounted = 0;
    int asked = 0;
};

// Asks each page whether it has mounted; ends the loop once both have.
gboolean poll_mounted(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (probe->asked > probe->mounted || !probe->host->pages_loaded())
        return G_SOURCE_CONTINUE;
    probe->mounted = 0;
    probe->asked = 0;
    for (const char* label : {"toolbar", "chat"}) {
        ++probe->asked;
        webkit_web_view_evaluate_javascript(
            probe->host->web_view(label),
            "(document.querySelector('#app')?.childElementCount ?? 0) > 0", -1, nullptr, nullptr,
            nullptr,
            [](GObject* view, GAsyncResult* result, gpointer d) {
                auto* p = static_cast<Probe*>(d);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, nullptr);
                if (value != nullptr && jsc_value_to_boolean(value)) {
                    ++p->mounted;
                } else {
                    --p->asked;  // ask again
                }
                if (value != nullptr)
                    g_object_unref(value);
                if (p->mounted == 2)
                    p->host->exit(0);
            },
            probe);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (!gtk_init_check(&argc, &argv))
        return 1;

    if (mode == "empty") {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_idle_add(
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        std::printf("%.1f\n", since(start));
        return 0;
    }
    if (mode != "program") {
        std::fprintf(stderr, "usage: host_startup program|empty\n");
        return 2;
    }

    const char* data_dir = std::getenv("VELNARA_DATA_DIR");
    if (data_dir == nullptr)
        return 2;
    auto desktop = velnara::desktop::sim::SimDesktop::create(
        velnara::desktop::sim::ClockSpec{.mode = velnara::desktop::sim::ClockMode::RealTime});
    velnara::host::GtkHostOptions options;
    options.data_dir = data_dir;
    options.assets = velnara::host::app_assets();
    velnara::host::GtkHost host(std::move(options));
    Probe probe{&host};
    const guint poll = g_timeout_add(2, poll_mounted, &probe);
    velnara::shell::SetupOptions setup;
    setup.desktop = desktop->desktop();
    const int code =
        velnara::shell::run_app(host, std::move(setup), [&host] { return host.run(); });
    const double ms = since(start);
    g_source_remove(poll);
    if (code != 0 || probe.mounted != 2)
        return 1;
    std::printf("%.1f\n", ms);
    return 0;
}
