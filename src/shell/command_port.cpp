/*
 * Passes the commands' requests on to the shell's free functions, adding the Host the port was
 * built with. Most methods only forward; the shortcut methods also reduce or drop the result, and
 * the automatic capture label brings a wake-up with it. The installed handler hands its calls to
 * the dispatcher together with one shared port.
 */
#include "shell/command_port.hpp"

#include <memory>

#include "commands/dispatch.hpp"
#include "shell/shortcut.hpp"
#include "shell/startup.hpp"
#include "shell/tray.hpp"
#include "shell/window_control.hpp"

namespace velnara::shell {

std::expected<void, commands::CommandError> ShellCommandPort::show_chat() {
    // The qualifier is needed: a bare show_chat would find this member, which takes no argument.
    return shell::show_chat(host_);
}

std::expected<void, commands::CommandError> ShellCommandPort::hide_chat_to_tray() {
    return shell::hide_chat_to_tray(host_);
}

std::expected<void, commands::CommandError> ShellCommandPort::hide_toolbar() {
    return shell::hide_toolbar(host_);
}

void ShellCommandPort::exit_application() {
    shell::exit_application(host_);
}

void ShellCommandPort::restart_application() {
    shell::restart_application(host_);
}

std::optional<std::string> ShellCommandPort::current_shortcut() {
    return shell::current_shortcut(host_);
}

bool ShellCommandPort::apply_shortcut(std::string_view text) {
    // The caller learns only whether it worked; the error text is dropped here.
    return shell::apply_shortcut(host_, text).has_value();
}

void ShellCommandPort::restore_shortcut(const std::optional<std::string>& previous) {
    (void)shell::restore_shortcut(host_, previous);
}

void ShellCommandPort::relabel_capture_item(std::string_view shortcut_text) {
    shell::relabel_capture_item(host_, shortcut_text);
}

void ShellCommandPort::relabel_automatic_capture_item(bool automatic_capture) {
    shell::relabel_automatic_capture_item(host_, automatic_capture);
    // A new label changes nothing for the running monitor, so it is told separately.
    wake_selection_monitor(host_);
}

void ShellCommandPort::apply_theme(domain::Theme theme) {
    shell::apply_theme(host_, theme);
}

void install_command_handler(host::Host& host) {
    auto port = std::make_shared<ShellCommandPort>(host);
    // The captured pointer keeps the port alive; `host` is held by reference and must outlive the
    // handler.
    host.set_command_handler([&host, port](host::CommandCall call) {
        return commands::dispatch_command(host, *port, std::move(call));
    });
}

}  // namespace velnara::shell
