#pragma once
// The global shortcut: registration at start-up with its fallbacks and
// write-back, replacement when the settings change, and the handler that
// starts a capture when the shortcut's key is released.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

#include "commands/app_state.hpp"

namespace velnara::shell {

// The text of the global shortcut registered now; absent while none is.
// Registered as managed state at start-up.
class ShortcutRuntime {
  public:
    std::optional<std::string> registered() const;
    void set_registered(std::optional<std::string> text);

  private:
    mutable std::mutex lock_;  // guards text_
    std::optional<std::string> text_;
};

// Replaces the registered shortcut by `text` (the settings' new text,
// untrimmed): nothing is registered when both name the same keys; on a
// failure the previous shortcut stays registered and recorded.
host::HostResult<void> apply_shortcut(host::Host& host, std::string_view text);

// The text registered now, as recorded in ShortcutRuntime; none while no
// shortcut is registered (or before start-up has recorded one).
std::optional<std::string> current_shortcut(host::Host& host);

// Undoes an apply_shortcut whose settings could not be written: `previous` is
// current_shortcut() as it was before that call. With a previous text it is
// registered again (apply_shortcut); without one, the text registered since
// is unregistered and the record goes back to none.
host::HostResult<void> restore_shortcut(host::Host& host,
                                        const std::optional<std::string>& previous);

// The start-up candidates: the settings' text as stored (or the default
// shortcut when the settings cannot be read), then the second and third
// shortcuts the capture preferences name, each dropped when it equals the one
// just before it.
std::vector<std::string> startup_shortcut_candidates(
    const std::optional<std::string>& settings_shortcut);

// Registers the first candidate the host accepts, with the capture handler;
// failures are dropped silently. The registered text, or none.
std::optional<std::string> register_first_shortcut(host::Host& host,
                                                   const std::vector<std::string>& candidates);

// Replaces the text ShortcutRuntime holds.
void store_current_shortcut(ShortcutRuntime& runtime, std::string text);

// Start-up: reads the settings for the first candidate, registers the first
// that is accepted, records it and writes it back into the settings when they
// can be read (a failed write is ignored). With none accepted, nothing is
// recorded and the settings stay as they were.
std::optional<std::string> register_startup_shortcut(host::Host& host, commands::AppState& state,
                                                     ShortcutRuntime& runtime);

// The handler given with every registration: one manual capture when the
// shortcut's key is released after a press, on the releasing thread. A press
// episode captures once even when the facility reports its release more than
// once (auto-repeat sends repeated presses while the keys are held).
host::ShortcutHandler make_shortcut_handler(host::Host& host);

}  // namespace velnara::shell
