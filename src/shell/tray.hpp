#pragma once
// The tray icon and its menu.

#include <optional>
#include <string>
#include <string_view>

#include "domain/chat_records.hpp"
#include "host/host.hpp"

namespace velnara::shell {

// Sets the capture entry's label to show `shortcut_text`; does nothing
// before the tray exists, and ignores failures.
void relabel_capture_item(host::Host& host, std::string_view shortcut_text);

// Sets the automatic-capture entry's label for the given state; does nothing
// before the tray exists, and ignores failures.
void relabel_automatic_capture_item(host::Host& host, bool automatic_capture);

inline constexpr std::string_view navigation_event = "navigation://requested";

// Menu entry ids.
inline constexpr std::string_view tray_open_id = "open";
inline constexpr std::string_view tray_capture_id = "capture";
inline constexpr std::string_view tray_recent_id = "recent";
inline constexpr std::string_view tray_history_id = "history";
inline constexpr std::string_view tray_settings_id = "settings";
inline constexpr std::string_view tray_toggle_id = "toggle-automatic-capture";
inline constexpr std::string_view tray_quit_id = "quit";

// The entries that change their labels after start-up, registered as managed
// state once the tray exists.
struct TrayEntries {
    std::string capture_id;
    std::string toggle_id;
};

enum class TrayAction {
    Open,
    Capture,
    Recent,
    History,
    Settings,
    ToggleAutomaticCapture,
    Quit,
    None
};

// The action of a menu entry id (compared byte for byte); none for any other id.
TrayAction map_tray_menu_id(std::string_view id);

// "捕获当前选区", followed by two blanks and the shortcut when one is registered.
std::string capture_item_label(const std::optional<std::string>& shortcut_text);
// "暂停自动捕获" while automatic capture is on, "恢复自动捕获" while it is off.
std::string_view automatic_capture_item_label(bool automatic_capture);

// Builds the menu and the icon and registers TrayEntries. The capture entry
// shows `registered_shortcut`; the toggle's label comes from the settings
// (off when they cannot be read). Fails with the host's error when the tray
// cannot be made.
host::HostResult<void> build_tray(host::Host& host,
                                  const std::optional<std::string>& registered_shortcut);

// The menu handler and the icon handler (the icon's activation opens chat).
void on_tray_menu_event(host::Host& host, std::string_view id);
void on_tray_icon_event(host::Host& host);

// Shows and focuses the chat window, then asks the chat page for `target`.
void navigate_chat(host::Host& host, domain::NavigationTarget target);

// Flips automatic capture in the settings and relabels the entry after a
// good save; every failure leaves file and label as they were.
void toggle_automatic_capture(host::Host& host);

}  // namespace velnara::shell
