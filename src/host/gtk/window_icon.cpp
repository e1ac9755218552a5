#include "host/gtk/window_icon.hpp"

#include <gtk/gtk.h>

#include "host/gtk/desktop/app_icon.hpp"

namespace velnara::host {
namespace {

// The sizes the windows get from the icon theme. GTK 3, given only the name,
// hands the window manager the theme's images in the theme's own order and
// gives up on all of them when the first is over its limit for one window
// property, which a 256-pixel image is (measured: no window icon at all with
// the 256-pixel icon installed). So the list is taken from the theme here.
constexpr int theme_sizes[] = {16, 24, 32, 48, 64, 128};

}  // namespace

void install_default_window_icon() {
    GList* list = nullptr;
    if (gtk::theme_has_icon(gtk::app_icon_name)) {
        gtk_window_set_default_icon_name(gtk::app_icon_name);
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        for (int size : theme_sizes) {
            if (GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(theme, gtk::app_icon_name, size,
                                                             GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
                list = g_list_append(list, pixbuf);
        }
    } else {
        for (const gtk::AppIconImage& image : gtk::app_icon_images()) {
            if (GdkPixbuf* pixbuf = gtk::load_app_icon(image.size))
                list = g_list_append(list, pixbuf);
        }
    }
    // The images take the name's place where GTK draws the windows' icons.
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
}

}  // namespace velnara::host
