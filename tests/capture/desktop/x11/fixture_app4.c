/* A GTK 4 text view for the X11 capture tests. Same line protocol as
 * fixture_app.c, for its one widget "view":
 *   geometry view   -> "view x y width height" (screen pixels, from the X
 *                      window's position and the view's place inside it)
 *   focus view      -> "ok"
 *   text view       -> the whole text on one line, line breaks written as \n
 *   selection view  -> "view x y width height": the box of the selected
 *                      characters of one line (screen pixels)
 * The view sits in a box in a scrolled window, as editors' views do: GTK 4.8
 * reports no object below a window as showing. The window draws its own
 * title bar, as GNOME's applications do, and with it a margin inside its X
 * window.
 * It prints "ready" once its window is shown. */
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* window;
static GtkWidget* view;

/* A point of the view in screen pixels. */
static void to_screen(double x, double y, int* sx_out, int* sy_out) {
    Display* d = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
    Window xw = GDK_SURFACE_XID(gtk_native_get_surface(GTK_NATIVE(window)));
    int ox = 0, oy = 0;
    Window child;
    XTranslateCoordinates(d, xw, DefaultRootWindow(d), 0, 0, &ox, &oy, &child);
    graphene_point_t p = GRAPHENE_POINT_INIT((float)x, (float)y), q;
    if (!gtk_widget_compute_point(view, window, &p, &q))
        q = p;
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    const int scale = gtk_widget_get_scale_factor(window);
    *sx_out = ox + (int)((q.x + sx) * scale);
    *sy_out = oy + (int)((q.y + sy) * scale);
}

static gboolean on_line(GIOChannel* in, GIOCondition cond, gpointer u) {
    (void)cond;
    (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        exit(0);
    }
    g_strstrip(line);
    if (strcmp(line, "geometry view") == 0) {
        int x = 0, y = 0;
        to_screen(0, 0, &x, &y);
        const int scale = gtk_widget_get_scale_factor(window);
        printf("view %d %d %d %d\n", x, y, gtk_widget_get_width(view) * scale,
               gtk_widget_get_height(view) * scale);
    } else if (strcmp(line, "selection view") == 0) {
        GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter s, e;
        gtk_text_buffer_get_selection_bounds(b, &s, &e);
        gtk_text_iter_backward_char(&e);
        GdkRectangle first, last;
        gtk_text_view_get_iter_location(GTK_TEXT_VIEW(view), &s, &first);
        gtk_text_view_get_iter_location(GTK_TEXT_VIEW(view), &e, &last);
        int wx = 0, wy = 0, left = 0, top = 0, right = 0, bottom = 0;
        gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET, first.x,
                                              first.y, &wx, &wy);
        to_screen(wx, wy, &left, &top);
        gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET,
                                              last.x + last.width, last.y + last.height, &wx, &wy);
        to_screen(wx, wy, &right, &bottom);
        printf("view %d %d %d %d\n", left, top, right - left, bottom - top);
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
    gtk_window_set_titlebar(GTK_WINDOW(window), gtk_header_bar_new());
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 300);
    view = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)),
                             "first line here\nsecond line words", -1);
    gtk_widget_set_margin_start(view, 30);
    gtk_widget_set_margin_top(view, 40);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);
    gtk_widget_set_vexpand(scrolled, TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), scrolled);
    gtk_window_set_child(GTK_WINDOW(window), box);
    gtk_window_present(GTK_WINDOW(window));
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_line, NULL);
    g_timeout_add(500, announce, NULL);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    return 0;
}
