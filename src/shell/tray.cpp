/*
 * Builds the tray menu, carries out what its entries ask for and keeps two of its labels up to
 * date. A click arrives as an entry's id, is mapped to a TrayAction and leads to the chat window,
 * a capture, the automatic capture switch or the exit. build_tray stores the ids of the two
 * changing entries as managed state once the tray exists, and the relabel functions look them up
 * there. Until then relabelling does nothing. Failures after the tray is built are reported to the
 * failure log, as a click has no caller to return them to.
 */
#include "shell/tray.hpp"

#include <array>
#include <utility>

#include "commands/app_state.hpp"
#include "json/read.hpp"
#include "platform/failure_log.hpp"
#include "shell/capture_host.hpp"
#include "shell/startup.hpp"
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

// The last field is what tells a separator from a normal entry: false here, true in separator(),
// whose label stays empty.
host::TrayItem entry(std::string_view id, std::string_view label) {
    return host::TrayItem{std::string(id), std::string(label), false};
}
host::TrayItem separator(std::string_view id) {
    return host::TrayItem{std::string(id), {}, true};
}

}  // namespace

TrayAction map_tray_menu_id(std::string_view id) {
    // An entry needs its id both here and in build_tray's list. One missing here maps to None, as
    // the separators' ids do, and a click on it does nothing. The array size has to grow with a
    // new row.
    static constexpr std::array<std::pair<std::string_view, TrayAction>, 7> table{{
        {tray_open_id, TrayAction::Open},
        {tray_capture_id, TrayAction::Capture},
        {tray_recent_id, TrayAction::Recent},
        {tray_history_id, TrayAction::History},
        {tray_settings_id, TrayAction::Settings},
        {tray_toggle_id, TrayAction::ToggleAutomaticCapture},
        {tray_quit_id, TrayAction::Quit},
    }};
    for (const auto& [known, action] : table) {
        if (known == id)
            return action;
    }
    return TrayAction::None;
}

std::string capture_item_label(const std::optional<std::string>& shortcut_text) {
    std::string label(capture_label);
    if (shortcut_text) {
        // Two spaces set the shortcut apart from the label, as in "捕获当前选区  Ctrl+Alt+Z"; with no
        // shortcut registered the label stands alone.
        label += "  ";
        label += *shortcut_text;
    }
    return label;
}

std::string_view automatic_capture_item_label(bool automatic_capture) {
    // The label names what a click will do, not the present state: while automatic capture is on,
    // the entry offers to pause it.
    return automatic_capture ? pause_label : resume_label;
}

host::HostResult<void> build_tray(host::Host& host,
                                  const std::optional<std::string>& registered_shortcut) {
    // Stays false when the state is absent or the settings cannot be read, so the tray is still
    // built and its entry offers to resume.
    bool automatic_capture = false;
    if (auto state = host.state().get<commands::AppState>()) {
        if (auto settings = state->settings.read())
            automatic_capture = settings->capture.automatic_capture;
    }
    std::vector<host::TrayItem> items{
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
    // Both callbacks hold `host` by reference, so it must outlive the tray.
    auto created = host.create_tray(
        std::move(items), [&host](std::string_view id) { on_tray_menu_event(host, id); },
        [&host] { on_tray_icon_event(host); });
    if (!created)
        return created;
    // Registered only after the tray was created, so a relabel never addresses an entry of a tray
    // that failed.
    host.state().manage(std::make_shared<TrayEntries>(
        TrayEntries{std::string(tray_capture_id), std::string(tray_toggle_id)}));
    return {};
}

void on_tray_menu_event(host::Host& host, std::string_view id) {
    switch (map_tray_menu_id(id)) {
        case TrayAction::Open:
            navigate_chat(host, domain::NavigationTarget::Chat);
            break;
        case TrayAction::Capture:
            // The same call the shortcut's handler makes on release, so both routes start a manual
            // capture alike.
            deliver_manual_capture(host);
            break;
        case TrayAction::Recent:
            navigate_chat(host, domain::NavigationTarget::Recent);
            break;
        case TrayAction::History:
            navigate_chat(host, domain::NavigationTarget::History);
            break;
        case TrayAction::Settings:
            navigate_chat(host, domain::NavigationTarget::Settings);
            break;
        case TrayAction::ToggleAutomaticCapture:
            toggle_automatic_capture(host);
            break;
        case TrayAction::Quit:
            exit_application(host);
            break;
        case TrayAction::None:
            break;
    }
}

void on_tray_icon_event(host::Host& host) {
    show_chat_window(host);
}

void navigate_chat(host::Host& host, domain::NavigationTarget target) {
    // The window is shown before the event is sent. If the delivery fails, the user still has the
    // chat window, only without the page asked for, and the failure is logged.
    show_chat_window(host);
    if (auto sent = host.emit(navigation_event, json::write(domain::NavigationRequest{target}));
        !sent)
        platform::report_failure("delivery of " + std::string(navigation_event),
                                 sent.error().message);
}

void relabel_capture_item(host::Host& host, std::string_view shortcut_text) {
    // Absent before build_tray has succeeded; a label change is then dropped without a report.
    auto entries = host.state().get<TrayEntries>();
    if (!entries)
        return;
    if (auto set = host.set_tray_item_label(entries->capture_id,
                                            capture_item_label(std::string(shortcut_text)));
        !set)
        platform::report_failure("tray update", set.error().message);
}

void relabel_automatic_capture_item(host::Host& host, bool automatic_capture) {
    auto entries = host.state().get<TrayEntries>();
    if (!entries)
        return;
    // The entry is found by the stored id, and a host that refuses the new label causes a report
    // only: the setting itself is not touched here.
    if (auto set = host.set_tray_item_label(
            entries->toggle_id, std::string(automatic_capture_item_label(automatic_capture)));
        !set)
        platform::report_failure("tray update", set.error().message);
}

void toggle_automatic_capture(host::Host& host) {
    auto state = host.state().get<commands::AppState>();
    if (!state)
        return;
    // Two separate holds of the settings lock, for the read and for the write.
    auto settings = state->settings.read();
    if (!settings)
        return platform::report_failure("automatic capture toggle", "settings unavailable");
    // Kept in a variable of its own because `settings` is moved into the write below and must not
    // be read afterwards.
    const bool now_on = !settings->capture.automatic_capture;
    settings->capture.automatic_capture = now_on;
    // The label and the monitor follow only a successful write, so a failed one leaves the menu as
    // it was. Going from on to off, now_on is false and the entry changes to the resume label.
    if (!state->settings.write(std::move(*settings)))
        return platform::report_failure("automatic capture toggle", "settings unavailable");
    relabel_automatic_capture_item(host, now_on);
    // The relabel function changes only the text, so the monitor has to be told here, as the
    // command port does for a change made through a command.
    wake_selection_monitor(host);
}

}  // namespace velnara::shell
