/* The application the end-to-end runs select text in: one window with a text
 * view. It answers one line on standard output for each command line read
 * from standard input (coordinates are screen pixels):
 *   span PHRASE       -> "x y width height" of the first PHRASE on one line
 *   selection         -> "x y width height TEXT" of the selection, or "none"
 *   text              -> the whole text, line feeds as \n
 *   focus             -> "ok" once the view holds the focus
 *   clipboard-set TEXT -> "ok" once it owns the clipboard with TEXT
 *   clipboard         -> the clipboard's text as any application reads it
 *   shot PATH X Y W H [PNG WX WY] -> "ok" once that part of the screen is
 *                        saved as PNG, with the picture PNG drawn in at screen
 *                        point (WX, WY): a transparent window (another depth
 *                        than the screen's) reads black through the screen, so
 *                        its page's own picture stands in for it
 * and, for the latency benchmark, input sent through XTest and timed here:
 *   shortcut-to-map XID -> Ctrl+Alt+Z pressed and released, then the
 *                        microseconds from the release to window XID's MapNotify
 *   click X Y         -> a left click there; the wall-clock microsecond of its release
 * It prints "ready" once its window is shown. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* view;
static GtkWidget* window;

static const char* content =
    "光合作用是植物利用光能，把二氧化碳和水转化为葡萄糖并释放氧气的过程。\n"
    "Photosynthesis turns light into chemical energy stored in sugar.\n"
    "Reviewers read the draft line by line before it ships.";

/* The screen rectangle of a buffer position. */
static GdkRectangle screen_rect(const GtkTextIter* iter) {
    GdkRectangle r;
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(view), iter, &r);
    gint wx = 0, wy = 0, tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET, r.x, r.y,
                                          &wx, &wy);
    gtk_widget_translate_coordinates(view, window, wx, wy, &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    r.x = ox + tx;
    r.y = oy + ty;
    return r;
}

static void print_span(const GtkTextIter* start, const GtkTextIter* end, const char* tail) {
    GdkRectangle a = screen_rect(start), b = screen_rect(end);
    gint top = MIN(a.y, b.y), bottom = MAX(a.y + a.height, b.y + b.height);
    printf("%d %d %d %d%s%s\n", a.x, top, b.x - a.x, bottom - top, tail ? " " : "",
           tail ? tail : "");
}

static void print_escaped(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p == '\n')
            fputs("\\n", stdout);
        else if (*p == '\\')
            fputs("\\\\", stdout);
        else
            putchar(*p);
    }
    putchar('\n');
}

static Window watched;
static gint64 mapped_at;

static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent* event, gpointer u) {
    (void)event;
    (void)u;
    XEvent* e = (XEvent*)native;
    if (e->type == MapNotify && e->xmap.window == watched && !mapped_at)
        mapped_at = g_get_monotonic_time();
    return GDK_FILTER_CONTINUE;
}

static void key(Display* d, KeySym sym, Bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
}

/* Microseconds from the shortcut's release to the window's MapNotify, or -1. */
static gint64 shortcut_to_map(Window target) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    watched = target;
    mapped_at = 0;
    XSelectInput(d, target, StructureNotifyMask);
    key(d, XK_Control_L, True);
    key(d, XK_Alt_L, True);
    key(d, XK_z, True);
    XSync(d, False);
    g_usleep(30000);
    key(d, XK_z, False);
    XSync(d, False);
    const gint64 released = g_get_monotonic_time();
    key(d, XK_Alt_L, False);
    key(d, XK_Control_L, False);
    XSync(d, False);
    while (!mapped_at && g_get_monotonic_time() - released < 10 * G_USEC_PER_SEC)
        g_main_context_iteration(NULL, FALSE) || (g_usleep(200), 0);
    XSelectInput(d, target, NoEventMask);
    return mapped_at ? mapped_at - released : -1;
}

static gint64 click(int x, int y) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    g_usleep(20000);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return g_get_real_time();
}

/* Draws the picture in `file` onto `shot`, which shows the screen from (x, y),
 * with its top left corner at screen point (px, py). */
static void overlay_picture(GdkPixbuf* shot, int x, int y, const char* file, int px, int py) {
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(file, NULL);
    if (!pixels)
        return;
    const int left = MAX(px, x), top = MAX(py, y);
    const int right = MIN(px + gdk_pixbuf_get_width(pixels), x + gdk_pixbuf_get_width(shot));
    const int bottom = MIN(py + gdk_pixbuf_get_height(pixels), y + gdk_pixbuf_get_height(shot));
    if (right > left && bottom > top)
        gdk_pixbuf_composite(pixels, shot, left - x, top - y, right - left, bottom - top, px - x,
                             py - y, 1, 1, GDK_INTERP_NEAREST, 255);
    g_object_unref(pixels);
}

static gboolean on_line(GIOChannel* in, GIOCondition cond, gpointer u) {
    (void)cond;
    (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    g_strchomp(line);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTextIter s, e;
    char path[1024];
    int x, y, w, h;
    if (g_str_has_prefix(line, "span ")) {
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer, &start);
        if (gtk_text_iter_forward_search(&start, line + 5, 0, &s, &e, NULL))
            print_span(&s, &e, NULL);
        else
            printf("none\n");
    } else if (strcmp(line, "selection") == 0) {
        if (gtk_text_buffer_get_selection_bounds(buffer, &s, &e)) {
            gchar* t = gtk_text_buffer_get_text(buffer, &s, &e, FALSE);
            print_span(&s, &e, t);
            g_free(t);
        } else {
            printf("none\n");
        }
    } else if (strcmp(line, "text") == 0) {
        gtk_text_buffer_get_bounds(buffer, &s, &e);
        gchar* t = gtk_text_buffer_get_text(buffer, &s, &e, FALSE);
        print_escaped(t);
        g_free(t);
    } else if (strcmp(line, "focus") == 0) {
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(view);
        printf("ok\n");
    } else if (g_str_has_prefix(line, "clipboard-set ")) {
        gtk_clipboard_set_text(clipboard, line + 14, -1);
        gdk_display_sync(gdk_display_get_default());
        printf("ok\n");
    } else if (strcmp(line, "clipboard") == 0) {
        gchar* t = gtk_clipboard_wait_for_text(clipboard);
        print_escaped(t ? t : "(none)");
        g_free(t);
    } else if (sscanf(line, "shot %1023s %d %d %d %d", path, &x, &y, &w, &h) == 5) {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
        char picture[1024];
        int px = 0, py = 0;
        if (shot && sscanf(line, "shot %*s %*d %*d %*d %*d %1023s %d %d", picture, &px, &py) == 3)
            overlay_picture(shot, x, y, picture, px, py);
        gboolean saved = shot && gdk_pixbuf_save(shot, path, "png", NULL, NULL);
        if (shot)
            g_object_unref(shot);
        printf(saved ? "ok\n" : "failed\n");
    } else if (sscanf(line, "shortcut-to-map %i", &x) == 1) {
        printf("%" G_GINT64_FORMAT "\n", shortcut_to_map((Window)(unsigned)x));
    } else if (sscanf(line, "click %d %d", &x, &y) == 2) {
        printf("%" G_GINT64_FORMAT "\n", click(x, y));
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

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velnara e2e notes");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 220);
    gtk_window_move(GTK_WINDOW(window), 80, 300);
    view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 16);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 16);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), content, -1);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "textview { font: 15px 'Noto Sans CJK SC', sans-serif; }",
                                    -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_container_add(GTK_CONTAINER(window), view);
    gdk_window_add_filter(NULL, on_x_event, NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_line, NULL);
    g_timeout_add(300, announce, NULL);
    gtk_main();
    return 0;
}
