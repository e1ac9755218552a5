#pragma once
// The shell's side of what the commands ask of it: the window commands, the
// global shortcut, the tray labels and the theme, all through the Host.

#include "commands/shell_port.hpp"
#include "host/host.hpp"

namespace velnara::shell {

class ShellCommandPort final : public commands::ShellPort {
  public:
    // `host` must outlive this object.
    explicit ShellCommandPort(host::Host& host) : host_(host) {}

    [[nodiscard]] std::expected<void, commands::CommandError> show_chat() override;
    [[nodiscard]] std::expected<void, commands::CommandError> hide_chat_to_tray() override;
    [[nodiscard]] std::expected<void, commands::CommandError> hide_toolbar() override;
    void exit_application() override;
    void restart_application() override;
    std::optional<std::string> current_shortcut() override;
    bool apply_shortcut(std::string_view text) override;
    void restore_shortcut(const std::optional<std::string>& previous) override;
    void relabel_capture_item(std::string_view shortcut_text) override;
    void relabel_automatic_capture_item(bool automatic_capture) override;
    void apply_theme(domain::Theme theme) override;

  private:
    host::Host& host_;
};

// Installs the command dispatch as the host's command handler, with a port
// that lives as long as the handler.
void install_command_handler(host::Host& host);

}  // namespace velnara::shell
