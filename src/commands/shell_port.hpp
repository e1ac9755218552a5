#pragma once
// What the commands ask of the shell above them: the two windows, the global
// shortcut, the tray labels and the theme. The shell implements it; the
// commands never include the shell.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "domain/settings_document.hpp"

namespace velnara::commands {

class ShellPort {
  public:
    virtual ~ShellPort() = default;

    // ---- the window and application commands ----
    [[nodiscard]] virtual std::expected<void, CommandError> show_chat() = 0;
    [[nodiscard]] virtual std::expected<void, CommandError> hide_chat_to_tray() = 0;
    [[nodiscard]] virtual std::expected<void, CommandError> hide_toolbar() = 0;
    // The loop is asked to end (or restart); the call is answered afterwards.
    virtual void exit_application() = 0;
    virtual void restart_application() = 0;

    // ---- the global shortcut ----
    // The text registered now; none while no shortcut is registered.
    virtual std::optional<std::string> current_shortcut() = 0;
    // Replaces the registered shortcut by `text` (untrimmed); false when the
    // new one cannot be registered (the previous one then stays).
    [[nodiscard]] virtual bool apply_shortcut(std::string_view text) = 0;
    // Puts back what current_shortcut() answered before an apply_shortcut
    // whose settings could not be written; failures are dropped.
    virtual void restore_shortcut(const std::optional<std::string>& previous) = 0;

    // ---- tray labels after a save; both do nothing before the tray exists ----
    virtual void relabel_capture_item(std::string_view shortcut_text) = 0;
    virtual void relabel_automatic_capture_item(bool automatic_capture) = 0;

    // ---- the theme of what the shell draws for the pages, after a save ----
    virtual void apply_theme(domain::Theme theme) = 0;
};

}  // namespace velnara::commands
