#pragma once
// Placing and showing the two windows, and the bodies of the window and
// application commands.

#include <expected>

#include "commands/command_error.hpp"
#include "domain/capture_records.hpp"
#include "domain/settings_document.hpp"
#include "host/host.hpp"

namespace velnara::shell {

// Where the toolbar's top-left corner goes for a selection at `anchor` on a
// monitor with the given work area: 60 pixels above the anchor's top, or 8
// below its bottom when that would leave the work area at the top,
// horizontally centred, then kept inside the work area. Saturates instead of
// wrapping at the limits of 32-bit coordinates.
host::Point toolbar_position(const domain::AnchorRect& anchor, const host::Rect& work_area);

// Places the toolbar beside the captured selection and shows it without
// taking the focus. Succeeds without doing anything when there is no
// toolbar window; a failure of the monitor query, the move or the show is
// returned.
host::HostResult<void> place_toolbar(host::Host& host, const domain::SelectionCaptured& captured);

// Shows the chat window and gives it the focus; every failure is ignored.
void show_chat_window(host::Host& host);

// What the host draws for the pages itself (a select field's open option
// list) takes the settings' theme: at start-up and after every save.
void apply_theme(host::Host& host, domain::Theme theme);

// Command bodies.
[[nodiscard]] std::expected<void, commands::CommandError> hide_toolbar(host::Host& host);
[[nodiscard]] std::expected<void, commands::CommandError> show_chat(host::Host& host);
[[nodiscard]] std::expected<void, commands::CommandError> hide_chat_to_tray(host::Host& host);
void exit_application(host::Host& host);
void restart_application(host::Host& host);

}  // namespace velnara::shell
