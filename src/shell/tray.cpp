#include "shell/tray.hpp"

#include <array>
#include <utility>

#include "commands/app_state.hpp"
#include "json/read.hpp"
#include "services/settings/settings_store.hpp"
#include "shell/capture_host.hpp"
#include "shell/window_control.hpp"

namespace velnara::shell {
namespace {

constexpr std::string_view open_label = "打开 Velnara";
constexpr std::string_view capture_label = "捕获当前选区";
constexpr std::string_view recent_label = "最近对话";
constexpr std::string_view history_label = "历史记录";
constexpr std::string_view settings_label = "设置";
constexpr std::string_view pause_label = "暂停自动捕获";
constexpr std::string_view resume_label = "恢复自动捕获";
constexpr std::string_view quit_label = "退出";

framework::TrayItem entry(std::string_view id, std::string_view label) {
    return framework::TrayItem{std::string(id), std::string(label), false};
}
framework::TrayItem separator(std::string_view id) { return framework::TrayItem{std::string(id), {}, true}; }

}  // namespace

TrayAction map_tray_menu_id(std::string_view id) {
    static constexpr std::array<std::pair<std::string_view, TrayAction>, 7> table{{
        {tray_open_id, TrayAction::open},
        {tray_capture_id, TrayAction::capture},
        {tray_recent_id, TrayAction::recent},
        {tray_history_id, TrayAction::history},
        {tray_settings_id, TrayAction::settings},
        {tray_toggle_id, TrayAction::toggle_automatic_capture},
        {tray_quit_id, TrayAction::quit},
    }};
    for (const auto& [known, action] : table) {
        if (known == id) return action;
    }
    return TrayAction::none;
}

std::string capture_item_label(const std::optional<std::string>& shortcut_text) {
    std::string label(capture_label);
    if (shortcut_text) {
        label += "  ";
        label += *shortcut_text;
    }
    return label;
}

std::string_view automatic_capture_item_label(bool automatic_capture) {
    return automatic_capture ? pause_label : resume_label;
}

framework::HostResult<void> build_tray(framework::Host& host, const std::optional<std::string>& registered_shortcut) {
    bool automatic_capture = false;
    if (auto state = host.state().get<commands::AppState>()) {
        if (auto settings = settings::read_settings(*state)) automatic_capture = settings->capture.automatic_capture;
    }
    std::vector<framework::TrayItem> items{
        entry(tray_open_id, open_label),
        entry(tray_capture_id, capture_item_label(registered_shortcut)),
        separator("separator-1"),
        entry(tray_recent_id, recent_label),
        entry(tray_history_id, history_label),
        entry(tray_settings_id, settings_label),
        entry(tray_toggle_id, automatic_capture_item_label(automatic_capture)),
        separator("separator-2"),
        entry(tray_quit_id, quit_label),
    };
    auto created = host.create_tray(
        std::move(items), [&host](std::string_view id) { on_tray_menu_event(host, id); },
        [&host] { on_tray_icon_event(host); });
    if (!created) return created;
    host.state().manage(std::make_shared<TrayEntries>(
        TrayEntries{std::string(tray_capture_id), std::string(tray_toggle_id)}));
    return {};
}

void on_tray_menu_event(framework::Host& host, std::string_view id) {
    switch (map_tray_menu_id(id)) {
        case TrayAction::open:
            navigate_chat(host, domain::NavigationTarget::chat);
            break;
        case TrayAction::capture:
            deliver_manual_capture(host);
            break;
        case TrayAction::recent:
            navigate_chat(host, domain::NavigationTarget::recent);
            break;
        case TrayAction::history:
            navigate_chat(host, domain::NavigationTarget::history);
            break;
        case TrayAction::settings:
            navigate_chat(host, domain::NavigationTarget::settings);
            break;
        case TrayAction::toggle_automatic_capture:
            toggle_automatic_capture(host);
            break;
        case TrayAction::quit:
            exit_application(host);
            break;
        case TrayAction::none:
            break;
    }
}

void on_tray_icon_event(framework::Host& host) { show_chat_window(host); }

void navigate_chat(framework::Host& host, domain::NavigationTarget target) {
    show_chat_window(host);
    (void)host.emit(navigation_event, json::write(domain::NavigationRequest{target}));
}

void relabel_capture_item(framework::Host& host, std::string_view shortcut_text) {
    auto entries = host.state().get<TrayEntries>();
    if (!entries) return;
    (void)host.set_tray_item_label(entries->capture_id, capture_item_label(std::string(shortcut_text)));
}

void relabel_automatic_capture_item(framework::Host& host, bool automatic_capture) {
    auto entries = host.state().get<TrayEntries>();
    if (!entries) return;
    (void)host.set_tray_item_label(entries->toggle_id, std::string(automatic_capture_item_label(automatic_capture)));
}

void toggle_automatic_capture(framework::Host& host) {
    auto state = host.state().get<commands::AppState>();
    if (!state) return;
    // Two separate holds of the settings lock, for the read and for the write.
    auto settings = settings::read_settings(*state);
    if (!settings) return;
    const bool now_on = !settings->capture.automatic_capture;
    settings->capture.automatic_capture = now_on;
    if (!settings::write_settings(*state, std::move(*settings))) return;
    relabel_automatic_capture_item(host, now_on);
}

}  // namespace velnara::shell
