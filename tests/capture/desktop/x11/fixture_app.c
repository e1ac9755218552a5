/* The application the X11 capture tests capture from: an entry, a text view,
 * a selectable label and a password entry in one window, and with --web a
 * web view below them (page text at a fixed place, and a text area). It
 * answers one line
 * on standard output for each command line read from standard input:
 *   geometry NAME    -> "NAME x y width height" (screen pixels)
 *   focus NAME       -> "ok"
 *   text NAME        -> the widget's whole text, on one line
 *   clipboard-set    -> "ok" once it owns the clipboard (text, HTML, PNG, a binary note)
 *   clipboard-set-text -> the same with text and HTML only
 *   clipboard-dump   -> "TARGET LENGTH HASH" per target, then "end"
 *   paste-delay MS   -> "ok"; from then on the entry reads the clipboard MS
 *                       milliseconds after the paste key, as slow applications do
 *   copy-delay MS    -> "ok"; from then on the entry handles the copy key MS
 *                       milliseconds late, as a busy application does: its copy
 *                       takes the clipboard with the key's time
 *   late-copies      -> how many such copies it has made
 *   selection NAME   -> "NAME x y width height": the box from the first to the
 *                       last selected character of a text view (screen pixels)
 *   keys             -> the names of the keys pressed in its window since the
 *                       last ask, separated by spaces
 * With VELNARA_FIXTURE_QUIRKS=1 in its environment the window holds instead
 * two text views whose accessible boxes are off as two real toolkits have
 * them: "flat" as the KDE text editor component (characters' boxes without a
 * height, placed right by the width of a gutter beside the view; range boxes
 * a line too high), "term" as Konsole (boxes counted from the view's corner);
 * and three paragraph objects in a box, as LibreOffice's documents are,
 * the second one empty:
 *   paragraphs-select -> "ok" once a selection runs from the first paragraph's
 *                        second word into the third's first word, the third
 *                        focused
 * With VELNARA_FIXTURE_SHEET=1 the window also holds a sheet as
 * spreadsheets expose theirs: a table of a million cells that manages its
 * descendants, making each cell object when asked for it:
 *   made-cells       -> how many cell objects have been made so far
 * It prints "ready" once its window is shown. */
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define WIDGETS 7
static GtkWidget* widgets[WIDGETS];
static const char* names[WIDGETS] = {"entry", "view", "label", "password", "web", "flat", "term"};

/* ---- text views with the boxes of other toolkits ---- */

typedef struct {
    GtkTextViewAccessible parent;
} QuirkAccessible;
typedef struct {
    GtkTextViewAccessibleClass parent;
} QuirkAccessibleClass;
static AtkTextIface* base_text;
static void quirk_text_init(AtkTextIface* iface);
G_DEFINE_TYPE_WITH_CODE(QuirkAccessible, quirk_accessible, GTK_TYPE_TEXT_VIEW_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, quirk_text_init))
static void quirk_accessible_class_init(QuirkAccessibleClass* c) {
    (void)c;
}
static void quirk_accessible_init(QuirkAccessible* a) {
    (void)a;
}

static GtkWidget* quirk_widget(AtkText* text) {
    return gtk_accessible_get_widget(GTK_ACCESSIBLE(text));
}
static gboolean is_flat(GtkWidget* w) {
    return w == widgets[5];
}
/* The gutter's width: the view's place in its parent. */
static gint gutter(GtkWidget* w) {
    GtkAllocation mine, parent;
    gtk_widget_get_allocation(w, &mine);
    gtk_widget_get_allocation(gtk_widget_get_parent(w), &parent);
    return mine.x - parent.x;
}
/* The view's corner on the screen. */
static void corner(GtkWidget* w, gint* x, gint* y) {
    GtkWidget* top = gtk_widget_get_toplevel(w);
    gint ox = 0, oy = 0, wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    gtk_widget_translate_coordinates(w, top, 0, 0, &wx, &wy);
    *x = ox + wx;
    *y = oy + wy;
}

static void quirk_character_extents(AtkText* text, gint offset, gint* x, gint* y, gint* width,
                                    gint* height, AtkCoordType coords) {
    base_text->get_character_extents(text, offset, x, y, width, height, coords);
    GtkWidget* w = quirk_widget(text);
    if (is_flat(w)) {
        *x += gutter(w);
        *height = 0;
    } else {
        gint cx = 0, cy = 0;
        corner(w, &cx, &cy);
        *x -= cx;
        *y -= cy;
    }
}

static void quirk_range_extents(AtkText* text, gint start, gint end, AtkCoordType coords,
                                AtkTextRectangle* rect) {
    /* The true box of the first and last characters, then the quirk. */
    gint x1 = 0, y1 = 0, w1 = 0, h1 = 0, x2 = 0, y2 = 0, w2 = 0, h2 = 0;
    base_text->get_character_extents(text, start, &x1, &y1, &w1, &h1, coords);
    base_text->get_character_extents(text, end > start ? end - 1 : start, &x2, &y2, &w2, &h2,
                                     coords);
    rect->x = MIN(x1, x2);
    rect->y = MIN(y1, y2);
    rect->width = MAX(x1 + w1, x2 + w2) - rect->x;
    rect->height = MAX(y1 + h1, y2 + h2) - rect->y;
    GtkWidget* w = quirk_widget(text);
    if (is_flat(w)) {
        rect->x += gutter(w);
        rect->y -= 20;
    } else {
        gint cx = 0, cy = 0;
        corner(w, &cx, &cy);
        rect->x -= cx;
        rect->y -= cy;
    }
}

static void quirk_text_init(AtkTextIface* iface) {
    base_text = g_type_interface_peek_parent(iface);
    iface->get_character_extents = quirk_character_extents;
    iface->get_range_extents = quirk_range_extents;
}

typedef struct {
    GtkTextView parent;
} QuirkView;
typedef struct {
    GtkTextViewClass parent;
} QuirkViewClass;
G_DEFINE_TYPE(QuirkView, quirk_view, GTK_TYPE_TEXT_VIEW)
static void quirk_view_class_init(QuirkViewClass* c) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(c), quirk_accessible_get_type());
}
static void quirk_view_init(QuirkView* v) {
    (void)v;
}

/* ---- a sheet whose cells are made on demand ---- */

static guint made_cells;

typedef struct {
    GtkWidgetAccessible parent;
} SheetAccessible;
typedef struct {
    GtkWidgetAccessibleClass parent;
} SheetAccessibleClass;
G_DEFINE_TYPE(SheetAccessible, sheet_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

static gint sheet_n_children(AtkObject* o) {
    (void)o;
    return 1000000;
}

static AtkObject* sheet_ref_child(AtkObject* o, gint i) {
    (void)i;
    ++made_cells;
    AtkObject* cell = g_object_new(ATK_TYPE_OBJECT, NULL);
    atk_object_set_role(cell, ATK_ROLE_TABLE_CELL);
    atk_object_set_parent(cell, o);
    return cell;
}

static void sheet_accessible_initialize(AtkObject* o, gpointer data) {
    ATK_OBJECT_CLASS(sheet_accessible_parent_class)->initialize(o, data);
    atk_object_set_role(o, ATK_ROLE_TABLE);
}

static AtkStateSet* sheet_ref_state_set(AtkObject* o) {
    AtkStateSet* states = ATK_OBJECT_CLASS(sheet_accessible_parent_class)->ref_state_set(o);
    atk_state_set_add_state(states, ATK_STATE_MANAGES_DESCENDANTS);
    return states;
}

static void sheet_accessible_class_init(SheetAccessibleClass* c) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(c);
    atk->ref_state_set = sheet_ref_state_set;
    atk->get_n_children = sheet_n_children;
    atk->ref_child = sheet_ref_child;
    atk->initialize = sheet_accessible_initialize;
}
static void sheet_accessible_init(SheetAccessible* a) {
    (void)a;
}

typedef struct {
    GtkDrawingArea parent;
} SheetArea;
typedef struct {
    GtkDrawingAreaClass parent;
} SheetAreaClass;
G_DEFINE_TYPE(SheetArea, sheet_area, GTK_TYPE_DRAWING_AREA)
static void sheet_area_class_init(SheetAreaClass* c) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(c), sheet_accessible_get_type());
}
static void sheet_area_init(SheetArea* a) {
    (void)a;
}

/* The first word of the page text sits 10 px from the view's top left corner,
 * so that the tests know where to click. */
static const char* page =
    "<!DOCTYPE html><html><head><style>"
    "body{margin:0;font:24px sans-serif}"
    "p{position:absolute;left:10px;top:10px;margin:0}"
    "textarea{position:absolute;left:10px;top:80px;width:300px;height:60px;font:16px sans-serif}"
    "</style></head><body><p>pagetext words here</p>"
    "<textarea>area text inside</textarea></body></html>";
#define DUMPED 7
static const char* dump_targets[DUMPED] = {
    "UTF8_STRING", "text/html",  "image/png", "application/x-velnara-note",
    "STRING",      "text/plain", "TEXT"};
static guint paste_delay_ms;
static guint copy_delay_ms;
static guint late_copies;
static GByteArray* png;
static GtkWidget* paragraphs[3];

static GtkWidget* find(const char* name) {
    for (int i = 0; i < WIDGETS; ++i)
        if (widgets[i] && strcmp(names[i], name) == 0)
            return widgets[i];
    return NULL;
}

static void serve(GtkSelectionData* data, guint info) {
    if (info == 0) {
        gtk_selection_data_set_text(data, "before text \xF0\x9F\x98\x80", -1);
    } else if (info == 4) {
        /* Latin-1, as STRING is; different bytes from the UTF-8 forms. */
        static const guchar latin1[] = {'c', 'a', 'f', 0xE9};
        gtk_selection_data_set(data, gdk_atom_intern("STRING", FALSE), 8, latin1, 4);
    } else if (info == 5) {
        const char* plain = "plain form";
        gtk_selection_data_set(data, gdk_atom_intern("text/plain", FALSE), 8, (const guchar*)plain,
                               (gint)strlen(plain));
    } else if (info == 1) {
        const char* html = "<b>before</b>";
        gtk_selection_data_set(data, gdk_atom_intern("text/html", FALSE), 8, (const guchar*)html,
                               (gint)strlen(html));
    } else if (info == 2) {
        gtk_selection_data_set(data, gdk_atom_intern("image/png", FALSE), 8, png->data,
                               (gint)png->len);
    } else {
        static const guchar note[] = {0, 1, 2, 0xFF, 0xFE, 'n', 'o', 't', 'e', 0};
        gtk_selection_data_set(data, gdk_atom_intern("application/x-velnara-note", FALSE), 8, note,
                               (gint)sizeof note);
    }
}

static void on_get(GtkClipboard* c, GtkSelectionData* data, guint info, gpointer u) {
    (void)c;
    (void)u;
    serve(data, info);
}

static guint32 fnv(const guchar* p, gint n) {
    guint32 h = 2166136261u;
    for (gint i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static GString* pressed_keys;

static gboolean on_key_press(GtkWidget* w, GdkEventKey* event, gpointer u) {
    (void)w;
    (void)u;
    if (pressed_keys->len > 0)
        g_string_append_c(pressed_keys, ' ');
    const char* name = gdk_keyval_name(event->keyval);
    g_string_append(pressed_keys, name ? name : "?");
    return FALSE;
}

static gboolean on_line(GIOChannel* in, GIOCondition cond, gpointer u) {
    (void)cond;
    (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    g_strstrip(line);
    char name[64] = "";
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (sscanf(line, "geometry %63s", name) == 1 && find(name)) {
        GtkWidget* w = find(name);
        GtkAllocation a;
        gint ox = 0, oy = 0;
        gtk_widget_get_allocation(w, &a);
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(w)), &ox, &oy);
        gint x = 0, y = 0;
        gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
        printf("%s %d %d %d %d\n", name, ox + x, oy + y, a.width, a.height);
    } else if (sscanf(line, "focus %63s", name) == 1 && find(name)) {
        gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(find(name))));
        gtk_widget_grab_focus(find(name));
        printf("ok\n");
    } else if (sscanf(line, "text %63s", name) == 1 && find(name)) {
        GtkWidget* w = find(name);
        if (GTK_IS_TEXT_VIEW(w)) {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter s, e;
            gtk_text_buffer_get_bounds(b, &s, &e);
            gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
            printf("%s\n", t);
            g_free(t);
        } else if (WEBKIT_IS_WEB_VIEW(w)) {
            printf("\n");
        } else if (GTK_IS_ENTRY(w)) {
            printf("%s\n", gtk_entry_get_text(GTK_ENTRY(w)));
        } else {
            printf("%s\n", gtk_label_get_text(GTK_LABEL(w)));
        }
    } else if (sscanf(line, "selection %63s", name) == 1 && find(name) &&
               GTK_IS_TEXT_VIEW(find(name))) {
        GtkTextView* v = GTK_TEXT_VIEW(find(name));
        GtkTextIter s, e;
        gtk_text_buffer_get_selection_bounds(gtk_text_view_get_buffer(v), &s, &e);
        gtk_text_iter_backward_char(&e);
        GdkRectangle first, last;
        gtk_text_view_get_iter_location(v, &s, &first);
        gtk_text_view_get_iter_location(v, &e, &last);
        gint left = 0, top = 0, right = 0, bottom = 0, cx = 0, cy = 0;
        gtk_text_view_buffer_to_window_coords(v, GTK_TEXT_WINDOW_WIDGET, first.x, first.y, &left,
                                              &top);
        gtk_text_view_buffer_to_window_coords(v, GTK_TEXT_WINDOW_WIDGET, last.x + last.width,
                                              last.y + last.height, &right, &bottom);
        corner(GTK_WIDGET(v), &cx, &cy);
        printf("%s %d %d %d %d\n", name, cx + left, cy + top, right - left, bottom - top);
    } else if (strcmp(line, "paragraphs-select") == 0) {
        GtkTextIter a, b;
        GtkTextBuffer* first = gtk_text_view_get_buffer(GTK_TEXT_VIEW(paragraphs[0]));
        gtk_text_buffer_get_iter_at_offset(first, &a, 6);
        gtk_text_buffer_get_end_iter(first, &b);
        gtk_text_buffer_select_range(first, &a, &b);
        GtkTextBuffer* third = gtk_text_view_get_buffer(GTK_TEXT_VIEW(paragraphs[2]));
        gtk_text_buffer_get_iter_at_offset(third, &a, 0);
        gtk_text_buffer_get_iter_at_offset(third, &b, 5);
        gtk_text_buffer_select_range(third, &b, &a);
        gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(paragraphs[2])));
        gtk_widget_grab_focus(paragraphs[2]);
        printf("ok\n");
    } else if (strcmp(line, "clipboard-set") == 0) {
        GtkTargetEntry targets[] = {{"UTF8_STRING", 0, 0},
                                    {"text/plain;charset=utf-8", 0, 0},
                                    {"text/html", 0, 1},
                                    {"image/png", 0, 2},
                                    {"application/x-velnara-note", 0, 3},
                                    {"STRING", 0, 4},
                                    {"text/plain", 0, 5},
                                    {"TEXT", 0, 0}};
        gtk_clipboard_set_with_data(clipboard, targets, 8, on_get, NULL, NULL);
        printf("ok\n");
    } else if (strcmp(line, "clipboard-set-text") == 0) {
        GtkTargetEntry targets[] = {{"UTF8_STRING", 0, 0}, {"text/html", 0, 1}};
        gtk_clipboard_set_with_data(clipboard, targets, 2, on_get, NULL, NULL);
        gdk_display_sync(gdk_display_get_default());
        printf("ok\n");
    } else if (strcmp(line, "keys") == 0) {
        printf("%s\n", pressed_keys->str);
        g_string_truncate(pressed_keys, 0);
    } else if (strcmp(line, "clipboard-dump") == 0) {
        for (int i = 0; i < DUMPED; ++i) {
            GtkSelectionData* d =
                gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(dump_targets[i], FALSE));
            if (!d) {
                printf("%s none\n", dump_targets[i]);
                continue;
            }
            gint n = 0;
            const guchar* p = gtk_selection_data_get_data_with_length(d, &n);
            gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(d));
            printf("%s %d %08x %s\n", dump_targets[i], n, fnv(p, n), type);
            g_free(type);
            gtk_selection_data_free(d);
        }
        printf("end\n");
    } else if (strcmp(line, "made-cells") == 0) {
        printf("%u\n", made_cells);
    } else if (sscanf(line, "paste-delay %u", &paste_delay_ms) == 1) {
        printf("ok\n");
    } else if (sscanf(line, "copy-delay %u", &copy_delay_ms) == 1) {
        printf("ok\n");
    } else if (strcmp(line, "late-copies") == 0) {
        printf("%u\n", late_copies);
    } else {
        printf("unknown\n");
    }
    fflush(stdout);
    g_free(line);
    return TRUE;
}

/* A paste that asks for the clipboard only after the delay, then replaces
 * the entry's selection with what it got. */
static void late_text(GtkClipboard* c, const gchar* text, gpointer u) {
    (void)c;
    GtkEditable* entry = GTK_EDITABLE(u);
    if (!text)
        return;
    gtk_editable_delete_selection(entry);
    gint at = gtk_editable_get_position(entry);
    gtk_editable_insert_text(entry, text, -1, &at);
    gtk_editable_set_position(entry, at);
}

static gboolean late_paste(gpointer u) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), late_text, u);
    return FALSE;
}

static void on_paste(GtkEntry* entry, gpointer u) {
    (void)u;
    if (paste_delay_ms == 0)
        return;
    g_signal_stop_emission_by_name(entry, "paste-clipboard");
    g_timeout_add(paste_delay_ms, late_paste, entry);
}

/* The copy key held back: handled after the delay as the event it is, so
 * that the copy made then takes the clipboard with the key's time, as a
 * toolkit busy until then does. */
static GdkEvent* held_copy_key;
static gboolean replaying_copy_key;

static gboolean late_copy(gpointer u) {
    GtkEditable* entry = GTK_EDITABLE(u);
    GdkEvent* key = held_copy_key;
    held_copy_key = NULL;
    if (!key)
        return FALSE;
    if (gtk_editable_get_selection_bounds(entry, NULL, NULL))
        ++late_copies;
    replaying_copy_key = TRUE;
    gtk_main_do_event(key);
    replaying_copy_key = FALSE;
    gdk_event_free(key);
    return FALSE;
}

static void on_copy(GtkEntry* entry, gpointer u) {
    (void)u;
    if (copy_delay_ms == 0 || replaying_copy_key || held_copy_key)
        return;
    GdkEvent* key = gtk_get_current_event();
    if (!key)
        return;
    if (key->type != GDK_KEY_PRESS) {
        gdk_event_free(key);
        return;
    }
    g_signal_stop_emission_by_name(entry, "copy-clipboard");
    held_copy_key = key;
    g_timeout_add(copy_delay_ms, late_copy, entry);
}

static gboolean announce(gpointer u) {
    (void)u;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer u) {
    (void)view;
    (void)u;
    if (event == WEBKIT_LOAD_FINISHED)
        g_timeout_add(300, announce, NULL);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const gboolean web = argc > 1 && strcmp(argv[1], "--web") == 0;
    /* A large image, so that it travels in increments. */
    png = g_byte_array_new();
    for (guint i = 0; i < 700000; ++i) {
        guint8 b = (guint8)((i * 2654435761u) >> 13);
        g_byte_array_append(png, &b, 1);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velnara fixture");
    pressed_keys = g_string_new("");
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), NULL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, web ? 560 : 360);
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (g_getenv("VELNARA_FIXTURE_QUIRKS")) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        GtkWidget* numbers = gtk_label_new("1\n2");
        gtk_widget_set_size_request(numbers, 40, -1);
        widgets[5] = g_object_new(quirk_view_get_type(), NULL);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widgets[5])),
                                 "flat first line\nflat second words", -1);
        gtk_box_pack_start(GTK_BOX(row), numbers, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), widgets[5], TRUE, TRUE, 0);
        gtk_widget_set_size_request(row, -1, 80);
        widgets[6] = g_object_new(quirk_view_get_type(), NULL);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widgets[6])),
                                 "alpha termword omega", -1);
        gtk_widget_set_size_request(widgets[6], -1, 80);
        gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), widgets[6], FALSE, FALSE, 0);
        GtkWidget* document = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        const char* texts[3] = {"first paragraph words", "", "third paragraph here"};
        for (int i = 0; i < 3; ++i) {
            paragraphs[i] = gtk_text_view_new();
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(paragraphs[i])),
                                     texts[i], -1);
            atk_object_set_role(gtk_widget_get_accessible(paragraphs[i]), ATK_ROLE_PARAGRAPH);
            gtk_box_pack_start(GTK_BOX(document), paragraphs[i], FALSE, FALSE, 0);
        }
        gtk_box_pack_start(GTK_BOX(box), document, FALSE, FALSE, 0);
        g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
        gtk_widget_show_all(window);
        /* Each paragraph keeps its part of the selection: a text buffer that
         * loses the primary selection to another clears its own. */
        for (int i = 0; i < 3; ++i) {
            gtk_text_buffer_remove_selection_clipboard(
                gtk_text_view_get_buffer(GTK_TEXT_VIEW(paragraphs[i])),
                gtk_widget_get_clipboard(paragraphs[i], GDK_SELECTION_PRIMARY));
        }
        GIOChannel* in = g_io_channel_unix_new(0);
        g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_line, NULL);
        g_timeout_add(300, announce, NULL);
        gtk_main();
        return 0;
    }

    widgets[0] = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(widgets[0]), "alpha beta gamma");
    g_signal_connect(widgets[0], "paste-clipboard", G_CALLBACK(on_paste), NULL);
    g_signal_connect(widgets[0], "copy-clipboard", G_CALLBACK(on_copy), NULL);
    widgets[1] = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widgets[1])),
                             "first line\nsecond line words", -1);
    gtk_widget_set_size_request(widgets[1], -1, 80);
    widgets[2] = gtk_label_new("label text here");
    gtk_label_set_selectable(GTK_LABEL(widgets[2]), TRUE);
    gtk_widget_set_halign(widgets[2], GTK_ALIGN_START);
    widgets[3] = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(widgets[3]), FALSE);
    gtk_entry_set_text(GTK_ENTRY(widgets[3]), "hunter2secret");
    for (int i = 0; i < 4; ++i)
        gtk_box_pack_start(GTK_BOX(box), widgets[i], FALSE, FALSE, 0);
    if (g_getenv("VELNARA_FIXTURE_SHEET")) {
        GtkWidget* sheet = g_object_new(sheet_area_get_type(), NULL);
        gtk_widget_set_size_request(sheet, -1, 60);
        gtk_box_pack_start(GTK_BOX(box), sheet, FALSE, FALSE, 0);
    }
    if (web) {
        widgets[4] = webkit_web_view_new();
        gtk_widget_set_size_request(widgets[4], -1, 200);
        gtk_box_pack_start(GTK_BOX(box), widgets[4], TRUE, TRUE, 0);
        g_signal_connect(widgets[4], "load-changed", G_CALLBACK(on_load), NULL);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(widgets[4]), page, "about:blank");
    }

    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_line, NULL);
    if (!web)
        g_timeout_add(300, announce, NULL);
    gtk_main();
    return 0;
}
