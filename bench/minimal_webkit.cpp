// The yardstick for the desktop program: two GTK windows of the program's own
// sizes, hidden, each with a WebKit view of one shared web context showing the
// program's pages, and nothing else: no back end, no tray, no shortcut, no
// capture. The pages are served from a page build directory on a scheme of
// its own registered as secure (as the program serves them from memory), and
// each page is given a bridge that never answers, so it takes the same path
// to its mounted surface as in the program and then waits.
//
//     minimal_webkit <page build directory>     runs until it is ended
//
// With VELNARA_STARTUP_PROBE=1 it reports both pages mounted the way the
// program does (host/gtk/startup_probe.hpp).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <optional>
#include <string>

#include "host/app_windows.hpp"
#include "host/gtk/startup_probe.hpp"

namespace {

constexpr const char* scheme = "minimal";

std::string pages_dir;

const char* content_type(const std::string& path) {
    if (path.ends_with(".html"))
        return "text/html";
    if (path.ends_with(".js"))
        return "text/javascript";
    if (path.ends_with(".css"))
        return "text/css";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = pages_dir + webkit_uri_scheme_request_get_path(request);
    gchar* body = nullptr;
    gsize size = 0;
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents(path.c_str(), &body, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     content_type(path));
    g_object_unref(stream);
}

// The page's view of the desktop: every call waits for good.
std::string bridge_stub(std::string_view label) {
    return "(() => { const never = () => new Promise(() => {});"
           " const windowCalls = Object.freeze({ cursorPosition: never, outerPosition: never,"
           " outerSize: never, setAlwaysOnTop: never, toggleMaximize: never,"
           " startDragging: never });"
           " Object.defineProperty(window, '__VELNARA__', { value: Object.freeze({ label: '" +
           std::string(label) +
           "', invoke: never, listen: never, emit: never, window: windowCalls }) }); })();";
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv))
        return 1;
    if (argc < 2) {
        g_printerr("usage: minimal_webkit <page build directory>\n");
        return 2;
    }
    pages_dir = argv[1];
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, scheme, serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme);
    std::array<WebKitWebView*, 2> views{};
    for (std::size_t i = 0; i < views.size(); ++i) {
        const velnara::host::WindowSpec& spec = velnara::host::app_windows[i];
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.size.width),
                                    static_cast<gint>(spec.size.height));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(
            bridge_stub(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show(view);
        gtk_widget_realize(window);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://pages/index.html");
        views[i] = WEBKIT_WEB_VIEW(view);
    }
    std::optional<velnara::host::gtk::StartupProbe> probe;
    if (velnara::host::gtk::StartupProbe::requested())
        probe.emplace(views);
    // Ended from outside (the benchmark), as the program is.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return 0;
}
