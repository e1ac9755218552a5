/*
 * Asks the default icon theme whether it has an icon, and decodes the built-in PNG of an exact
 * size for callers that need its pixels.
 */
#include "host/gtk/desktop/app_icon.hpp"

#include <gtk/gtk.h>

namespace velnara::host::gtk {

bool theme_has_icon(const char* name) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return theme != nullptr && gtk_icon_theme_has_icon(theme, name);
}

GdkPixbuf* load_app_icon(int size) {
    for (const AppIconImage& image : app_icon_images()) {
        // Nothing is scaled: a size of 24 matches no image and gives null.
        if (image.size != size)
            continue;
        GInputStream* stream =
            g_memory_input_stream_new_from_data(image.png.data(), image.png.size(), nullptr);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
        g_object_unref(stream);
        return pixbuf;
    }
    return nullptr;
}

}  // namespace velnara::host::gtk
