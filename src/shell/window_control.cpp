#include "shell/window_control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "host/app_windows.hpp"

namespace velnara::shell {
namespace {

using host::chat_label;
using host::Host;
using host::HostResult;
using host::toolbar_label;

constexpr auto toolbar_width = static_cast<std::int32_t>(host::toolbar_window.size.width);
constexpr auto toolbar_height = static_cast<std::int32_t>(host::toolbar_window.size.height);
constexpr std::int32_t gap_above = 60;  // toolbar top above the anchor's top (52 high, 8 clear)
constexpr std::int32_t gap_below = 8;

// Screen arithmetic saturates at the limits of 32-bit coordinates: a selection
// reported at the edge of the coordinate space must not wrap to the other side.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
std::int32_t add(std::int32_t a, std::int32_t b) {
    return saturate(std::int64_t{a} + b);
}
std::int32_t sub(std::int32_t a, std::int32_t b) {
    return saturate(std::int64_t{a} - b);
}

// The centre of the anchor on the pixel grid: the pixel that contains the
// exact (possibly half-pixel) centre, so containment in a monitor's bounds
// (right and bottom exclusive) is the same as for the exact point.
std::int32_t centre(std::int32_t a, std::int32_t b) {
    return saturate(static_cast<std::int64_t>(std::floor((static_cast<double>(a) + b) * 0.5)));
}

}  // namespace

host::Point toolbar_position(const domain::AnchorRect& anchor, const host::Rect& work_area) {
    const std::int32_t wx = work_area.left;
    const std::int32_t wy = work_area.top;
    // Width and height as the unsigned sizes a work area reports.
    const std::int32_t ww =
        saturate(std::max<std::int64_t>(0, std::int64_t{work_area.right} - work_area.left));
    const std::int32_t wh =
        saturate(std::max<std::int64_t>(0, std::int64_t{work_area.bottom} - work_area.top));

    std::int32_t y0 = sub(anchor.top, gap_above);
    if (y0 < wy)
        y0 = add(anchor.bottom, gap_below);

    const std::int32_t width = sub(anchor.right, anchor.left);
    const std::int32_t x0 =
        add(anchor.left, sub(width, toolbar_width) / 2);  // truncates toward zero

    const std::int32_t xmax = std::max(sub(add(wx, ww), toolbar_width), wx);
    const std::int32_t ymax = std::max(sub(add(wy, wh), toolbar_height), wy);
    return host::Point{std::clamp(x0, wx, xmax), std::clamp(y0, wy, ymax)};
}

HostResult<void> place_toolbar(Host& host, const domain::SelectionCaptured& captured) {
    if (!host.window_exists(toolbar_label))
        return {};
    const domain::AnchorRect& anchor = captured.anchor;
    const host::Point point{centre(anchor.left, anchor.right), centre(anchor.top, anchor.bottom)};
    HostResult<std::optional<host::Monitor>> monitor = host.monitor_at(point);
    if (!monitor)
        return std::unexpected(monitor.error());
    // With no monitor containing the selection the toolbar shows where it was last.
    if (*monitor) {
        if (auto moved = host.set_window_position(toolbar_label,
                                                  toolbar_position(anchor, (*monitor)->work_area));
            !moved) {
            return moved;
        }
    }
    // The user's focus stays in the application the selection is in.
    return host.show_window_inactive(toolbar_label);
}

void show_chat_window(Host& host) {
    if (!host.window_exists(chat_label))
        return;
    (void)host.show_window(chat_label);
    (void)host.focus_window(chat_label);  // even when showing failed
}

std::expected<void, commands::CommandError> hide_toolbar(Host& host) {
    if (!host.window_exists(toolbar_label))
        return std::unexpected(commands::CommandError::toolbar_unavailable());
    if (!host.hide_window(toolbar_label))
        return std::unexpected(commands::CommandError::toolbar_not_hidden());
    return {};
}

std::expected<void, commands::CommandError> show_chat(Host& host) {
    if (!host.window_exists(chat_label))
        return std::unexpected(commands::CommandError::chat_window_unavailable());
    if (!host.show_window(chat_label))
        return std::unexpected(commands::CommandError::chat_window_not_shown());
    if (!host.focus_window(chat_label))
        return std::unexpected(commands::CommandError::chat_window_not_shown());
    return {};
}

std::expected<void, commands::CommandError> hide_chat_to_tray(Host& host) {
    if (!host.window_exists(chat_label))
        return std::unexpected(commands::CommandError::chat_window_unavailable());
    if (!host.hide_window(chat_label))
        return std::unexpected(commands::CommandError::chat_window_not_hidden());
    return {};
}

void exit_application(Host& host) {
    host.exit(0);
}

void restart_application(Host& host) {
    host.restart();
}

void apply_theme(host::Host& host, domain::Theme theme) {
    switch (theme) {
        case domain::Theme::Light:
            host.set_native_theme(host::NativeTheme::Light);
            return;
        case domain::Theme::Dark:
            host.set_native_theme(host::NativeTheme::Dark);
            return;
        case domain::Theme::System:
            host.set_native_theme(host::NativeTheme::Session);
            return;
    }
}

}  // namespace velnara::shell
