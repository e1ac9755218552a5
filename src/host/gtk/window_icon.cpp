#include "host/gtk/window_icon.hpp"

#include <gtk/gtk.h>

namespace velnara::host {
namespace {

// A violet disc with a white caret, the mark of the toolbar.
constexpr std::array<std::uint8_t, window_icon_size * window_icon_size * 4> make_icon() {
    std::array<std::uint8_t, window_icon_size * window_icon_size * 4> px{};
    for (int y = 0; y < window_icon_size; ++y) {
        for (int x = 0; x < window_icon_size; ++x) {
            const int dx = 2 * x + 1 - window_icon_size;
            const int dy = 2 * y + 1 - window_icon_size;
            const int d2 = dx * dx + dy * dy;
            std::uint8_t* p = &px[static_cast<std::size_t>((y * window_icon_size + x) * 4)];
            if (d2 > 15 * 15)
                continue;  // outside the disc: transparent
            const bool caret = (x == 7 || x == 8) && y >= 4 && y <= 11;
            p[0] = caret ? 255 : 109;
            p[1] = caret ? 255 : 74;
            p[2] = caret ? 255 : 255;
            p[3] = d2 > 13 * 13 ? 160 : 255;  // a softer rim
        }
    }
    return px;
}

constexpr auto icon = make_icon();

}  // namespace

const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon_pixels() {
    return icon;
}

void install_default_window_icon() {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                 window_icon_size, window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

}  // namespace velnara::host
