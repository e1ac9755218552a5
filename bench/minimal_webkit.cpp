// The yardstick for the program's idle memory: two hidden GTK windows, each
// with a WebKit view of one shared web context showing a small page, and
// nothing else. Runs until it is ended.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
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
    }
    gtk_main();
    return 0;
}
