/*
 * Decides whether copy and paste keys must be withheld from a window, using two signs in turn: its
 * class names, looked up in a fixed table, and then the terminal property of the automation
 * element. Either sign is enough to forbid the keys.
 */
#include "capture/keyless_applications.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

// Window classes, lower-cased: the instance or the class part of each.
constexpr std::string_view keyless_classes[] = {
    // Terminal emulators.
    "xterm", "uxterm", "lxterm", "rxvt", "urxvt", "rxvt-unicode", "aterm", "eterm", "mlterm",
    "kterm", "gnome-terminal", "gnome-terminal-server", "kgx", "org.gnome.console",
    "org.gnome.ptyxis", "ptyxis", "konsole", "org.kde.konsole", "yakuake", "xfce4-terminal",
    "mate-terminal", "lxterminal", "qterminal", "tilix", "com.gexperts.tilix", "terminator",
    "kitty", "alacritty", "org.wezfurlong.wezterm", "wezterm", "wezterm-gui", "foot", "footclient",
    "st", "st-256color", "sakura", "terminology", "guake", "tilda", "cool-retro-term", "roxterm",
    "termite", "deepin-terminal", "io.elementary.terminal", "com.raggesilver.blackbox",
    "com.mitchellh.ghostty", "ghostty", "contour", "zutty",
    // Editors with commands of their own on Ctrl+C and Ctrl+V.
    "gvim", "vim", "emacs"};

}  // namespace

// The whole name must match, not a part of it: "XTerm" is lowered to "xterm" and found, while
// "xterm-2" is not. Table entries must therefore be lower case, and an empty list of names gives
// false.
bool binds_copy_paste_keys_otherwise(std::span<const std::u16string> class_names) {
    return std::ranges::any_of(class_names, [](const std::u16string& name) {
        const std::string lower = text::ascii_lower(platform::utf16_to_utf8(name));
        return std::ranges::find(keyless_classes, lower) != std::ranges::end(keyless_classes);
    });
}

bool keys_forbidden(desktop::Windows& windows, desktop::WindowHandle window,
                    const desktop::UiaElementPtr& element) {
    if (binds_copy_paste_keys_otherwise(windows.get_class_names(window)))
        return true;
    if (!element)
        return false;
    auto terminal = element->get_current_is_terminal();
    // A query that fails counts as no terminal, so the class table alone has decided by then.
    return terminal && *terminal;
}

}  // namespace velnara::capture
