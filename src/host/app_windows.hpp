#pragma once
// The application's two windows and their settings: every host makes both,
// hidden, when it starts, and the shell finds them by label. The one place
// that spells them.

#include <array>
#include <optional>
#include <string_view>

#include "host/host.hpp"

namespace velnara::host {

struct WindowSpec {
    std::string_view label;
    std::string_view title;
    Size size;
    std::optional<Size> min_size;  // none: as small as the host allows
    bool resizable = true;
    // Shows what lies beneath where the page draws nothing.
    bool transparent = false;
    bool always_on_top = false;
    // Events whose names begin so are not handed to this window's page: it
    // has no listener for them, and each one would still cost its script
    // thread a call (empty: every event goes to it).
    std::string_view unheard_events;
};

inline constexpr WindowSpec toolbar_window{
    .label = "toolbar",
    .title = "Velnara Toolbar",
    .size = {380, 52},
    .min_size = std::nullopt,
    .resizable = false,
    .transparent = true,
    .always_on_top = true,
    .unheard_events = "chat://",
};

inline constexpr WindowSpec chat_window{
    .label = "chat",
    .title = "Velnara",
    .size = {420, 640},
    .min_size = Size{360, 420},
    .unheard_events = "",
};

inline constexpr std::string_view toolbar_label = toolbar_window.label;
inline constexpr std::string_view chat_label = chat_window.label;

// In the order the hosts make them.
inline constexpr std::array<WindowSpec, 2> app_windows{toolbar_window, chat_window};

}  // namespace velnara::host
