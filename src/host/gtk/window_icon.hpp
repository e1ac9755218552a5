#pragma once
// The default icon of the application's windows: 16 by 16 pixels, 8-bit RGBA.

#include <array>
#include <cstdint>

namespace velnara::host {

inline constexpr int window_icon_size = 16;

// 1,024 bytes, row by row, four bytes (R, G, B, A) per pixel.
const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon_pixels();

// Makes the icon the default of every window the program opens (main thread).
void install_default_window_icon();

}  // namespace velnara::host
