#pragma once
// The application's mark, drawn once in packaging/velnara.svg. The package
// installs it into the hicolor icon theme under `app_icon_name`; the windows
// and the tray ask the theme for it by that name, and fall back to the
// images rendered from the same drawing at build time, built into the
// program, when the theme has none (a program run from its build folder).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

namespace velnara::host::gtk {

inline constexpr const char* app_icon_name = "velnara";

struct AppIconImage {
    int size;                           // width and height in pixels
    std::span<const std::uint8_t> png;  // the PNG file
};

// The built-in images, smallest first: 16, 32, 48, 64 and 128 pixels.
std::span<const AppIconImage> app_icon_images();

// Whether the default icon theme has an icon of that name (GTK initialised,
// main thread).
bool theme_has_icon(const char* name);

// The built-in image of `size` pixels decoded, or null; the caller owns the
// reference.
GdkPixbuf* load_app_icon(int size);

}  // namespace velnara::host::gtk
