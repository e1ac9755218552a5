// The yardstick for the desktop program: two GTK windows, each with a WebKit
// view of one shared web context showing a small page, and nothing else.
//
//     minimal_webkit            runs until it is ended (idle memory)
//     minimal_webkit startup    prints the milliseconds from entering main
//                               until both pages have mounted (their #app holds
//                               content), asked the way host_startup asks
//                               the program's pages, then ends

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    Clock::time_point start;
    WebKitWebView* views[2] = {};
    int mounted = 0;
    int asked = 0;
};

gboolean poll_mounted(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (probe->asked > probe->mounted)
        return G_SOURCE_CONTINUE;
    probe->mounted = 0;
    probe->asked = 0;
    for (WebKitWebView* view : probe->views) {
        ++probe->asked;
        webkit_web_view_evaluate_javascript(
            view, "(document.querySelector('#app')?.childElementCount ?? 0) > 0", -1, nullptr,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer d) {
                auto* p = static_cast<Probe*>(d);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value != nullptr && jsc_value_to_boolean(value))
                    ++p->mounted;
                else
                    --p->asked;  // ask again
                if (value != nullptr)
                    g_object_unref(value);
                if (p->mounted == 2) {
                    std::printf(
                        "%.1f\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - p->start).count());
                    gtk_main_quit();
                }
            },
            probe);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    Probe probe{Clock::now()};
    const bool startup = argc > 1 && std::string_view(argv[1]) == "startup";
    if (!gtk_init_check(&argc, &argv))
        return 1;
    WebKitWebContext* context = webkit_web_context_new();
    for (int i = 0; i < 2; ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 380 : 420, i == 0 ? 52 : 640);
        GtkWidget* view =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show(view);
        gtk_widget_realize(window);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                                  "<!doctype html><div id=app><p>minimal</p></div>",
                                  "http://127.0.0.1/");
        probe.views[i] = WEBKIT_WEB_VIEW(view);
    }
    if (startup)
        g_timeout_add(2, poll_mounted, &probe);
    gtk_main();
    return 0;
}
