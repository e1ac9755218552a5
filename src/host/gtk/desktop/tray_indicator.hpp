#pragma once
// The tray icon and its menu as a status-notifier item (ayatana-appindicator):
// the menu is exported on the session bus for whichever tray host shows it,
// and with no tray host running it is still exported, which is no failure.
//
// The indicator has no left click and no tooltip: the title takes the
// tooltip's place, and the secondary activation (a middle click on the icon)
// is the icon's activation. The library would turn that activation into a
// click on a menu entry; it is taken off the bus before the library sees it,
// so it never also counts as a choice of a menu entry.
//
// The icon is the application's mark by its name in the icon theme; when the
// theme has none (a program run from its build folder), it is the built-in
// image of the mark, written as a PNG into a private directory (mode 0700)
// under $XDG_RUNTIME_DIR and removed again when the tray closes. GTK must be
// initialised first; every member runs on the main thread.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/gtk/desktop/app_icon.hpp"
#include "host/gtk/desktop/desktop_types.hpp"

namespace velnara::host::gtk {

struct TrayEntry {
    std::string id;
    std::string label;
    bool separator = false;
};

inline constexpr int tray_icon_size = 16;
using TrayIconPixels = std::array<std::uint8_t, tray_icon_size * tray_icon_size * 4>;

// The built-in 16 by 16 image of the application's mark, 8-bit RGBA, rows top
// to bottom.
const TrayIconPixels& default_tray_icon();

struct TrayOptions {
    // Names the item on the bus: /org/ayatana/NotificationItem/<id>.
    std::string indicator_id = "velnara";
    std::string title = "Velnara 划词问答";
    // The icon theme's name for the icon; empty, or a name the theme does
    // not have, shows `icon`.
    std::string icon_name = app_icon_name;
    TrayIconPixels icon = default_tray_icon();
    // Where the private icon directory is made; empty: $XDG_RUNTIME_DIR when
    // it is absolute, else the temporary directory.
    std::string runtime_parent;
};

class TrayIndicator {
  public:
    // Builds the menu of `entries` in order and exports the item. A chosen
    // entry calls `on_item` with its id, and the icon's activation calls
    // `on_icon_activate`, both through `post`.
    [[nodiscard]] static std::expected<TrayIndicator, DesktopError> create(
        std::vector<TrayEntry> entries, std::function<void(std::string_view id)> on_item,
        std::function<void()> on_icon_activate, Post post, TrayOptions options = {});

    TrayIndicator(TrayIndicator&&) noexcept;
    TrayIndicator& operator=(TrayIndicator&&) noexcept;
    ~TrayIndicator();

    // Sets the label of the entry `id`; fails for an unknown id or a separator.
    [[nodiscard]] std::expected<void, DesktopError> set_label(std::string_view id,
                                                              std::string label);

    // Withdraws the item from the bus, destroys the menu and removes the icon
    // directory. Safe to call more than once; the destructor calls it.
    void close();

    // What the item shows: the theme's icon name, or the written file's path.
    std::string icon_name() const;
    // The written file; empty when the item shows the theme's icon.
    std::string icon_path() const;
    // The status-notifier item's object path; the menu is at "<path>/Menu".
    std::string object_path() const;

    struct Impl;

  private:
    explicit TrayIndicator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnara::host::gtk
