/* A GTK 4 text view for the X11 capture tests. Same line protocol as
 * fixture_app.c, for its one widget "view":
 *   geometry view   -> "view x y width height" (screen pixels, from the X
 *                      window's position and the view's place inside it)
 *   focus view      -> "ok"
 *   text view       -> the whole text on one line, line breaks written as \n
 * It prints "ready" once its window is shown. */
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* window;
static GtkWidget* view;

static gboolean on_line(GIOChannel* in, GIOCondition cond, gpointer u) {
    (void)cond;
    (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        exit(0);
    }
    g_strstrip(line);
    if (strcmp(line, "geometry view") == 0) {
        /* The surface's origin on the screen, as the X server has it. */
        Display* d = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
        Window xw = GDK_SURFACE_XID(gtk_native_get_surface(GTK_NATIVE(window)));
        int ox = 0, oy = 0;
        Window child;
        XTranslateCoordinates(d, xw, DefaultRootWindow(d), 0, 0, &ox, &oy, &child);
        graphene_point_t p = GRAPHENE_POINT_INIT(0, 0), q;
        if (!gtk_widget_compute_point(view, window, &p, &q))
            q = p;
        double sx = 0, sy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
        const int scale = gtk_widget_get_scale_factor(window);
        printf("view %d %d %d %d\n", ox + (int)((q.x + sx) * scale), oy + (int)((q.y + sy) * scale),
               gtk_widget_get_width(view) * scale, gtk_widget_get_height(view) * scale);
    } else if (strcmp(line, "focus view") == 0) {
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(view);
        printf("ok\n");
    } else if (strcmp(line, "text view") == 0) {
        GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
        for (const gchar* c = t; *c; ++c)
            if (*c == '\n')
                fputs("\\n", stdout);
            else
                putchar(*c);
        printf("\n");
        g_free(t);
    } else {
        printf("unknown\n");
    }
    fflush(stdout);
    g_free(line);
    return TRUE;
}

static gboolean announce(gpointer u) {
    (void)u;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(void) {
    gtk_init();
    window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Velnara fixture 4");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 300);
    view = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)),
                             "first line here\nsecond line words", -1);
    gtk_widget_set_margin_start(view, 30);
    gtk_widget_set_margin_top(view, 40);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_line, NULL);
    g_timeout_add(500, announce, NULL);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    return 0;
}
