/*
 * Registers the global shortcut with the host and keeps ShortcutRuntime's text in step with it.
 * Start-up tries a list of candidates and records the one accepted; later changes go through
 * apply_shortcut, and restore_shortcut takes such a change back. The record is written after the
 * host has accepted a change, so a refused one leaves it as it was. Each registration gets its own
 * handler, which turns a press and its release into one manual capture.
 */
#include "shell/shortcut.hpp"

#include <atomic>
#include <memory>

#include "domain/capture_preferences.hpp"
#include "shell/capture_host.hpp"
#include "shortcut/shortcut_text.hpp"

namespace velnara::shell {
namespace {

host::HostError not_ready() {
    return host::HostError{"the shortcut record is not registered yet"};
}

}  // namespace

std::optional<std::string> ShortcutRuntime::registered() const {
    // Returns a copy made under the lock, so the caller can go on using it while another thread
    // replaces the text.
    std::lock_guard lock(lock_);
    return text_;
}

void ShortcutRuntime::set_registered(std::optional<std::string> text) {
    std::lock_guard lock(lock_);
    text_ = std::move(text);
}

std::vector<std::string> startup_shortcut_candidates(
    const std::optional<std::string>& settings_shortcut) {
    std::vector<std::string> candidates;
    for (std::string_view text :
         {settings_shortcut ? std::string_view(*settings_shortcut) : domain::default_shortcut,
          domain::second_shortcut, domain::third_shortcut}) {
        // Only neighbours are compared. With second and third shortcuts B and C, a stored B gives
        // B, C, while a stored C gives C, B, C.
        if (!candidates.empty() && candidates.back() == text)
            continue;
        candidates.emplace_back(text);
    }
    return candidates;
}

std::optional<std::string> register_first_shortcut(host::Host& host,
                                                   const std::vector<std::string>& candidates) {
    for (const std::string& text : candidates) {
        if (host.register_shortcut(text, make_shortcut_handler(host)))
            return text;
    }
    return std::nullopt;
}

void store_current_shortcut(ShortcutRuntime& runtime, std::string text) {
    runtime.set_registered(std::move(text));
}

std::optional<std::string> register_startup_shortcut(host::Host& host, commands::AppState& state,
                                                     ShortcutRuntime& runtime) {
    auto settings = state.settings.read();
    std::optional<std::string> first;
    // Left empty when the settings cannot be read, which makes the default shortcut the first
    // candidate.
    if (settings)
        first = settings->capture.shortcut;
    std::optional<std::string> registered =
        register_first_shortcut(host, startup_shortcut_candidates(first));
    if (!registered)
        return std::nullopt;
    store_current_shortcut(runtime, *registered);

    // Read again under a separate hold of the settings lock; unreadable
    // settings are never replaced.
    if (auto again = state.settings.read()) {
        // Only this field changes in the fresh copy, so other settings saved since the first read
        // are kept. After a fallback, the stored text becomes the shortcut that really works.
        again->capture.shortcut = *registered;
        (void)state.settings.write(std::move(*again));
    }
    return registered;
}

std::optional<std::string> current_shortcut(host::Host& host) {
    auto runtime = host.state().get<ShortcutRuntime>();
    if (!runtime)
        return std::nullopt;
    return runtime->registered();
}

host::HostResult<void> apply_shortcut(host::Host& host, std::string_view text) {
    auto runtime = host.state().get<ShortcutRuntime>();
    if (!runtime)
        return std::unexpected(not_ready());
    const std::optional<std::string> current = runtime->registered();

    if (current) {
        auto old_keys = shortcut::parse_shortcut(*current);
        auto new_keys = shortcut::parse_shortcut(text);
        // Parsed keys are compared instead of text, so a mere respelling of the shortcut updates
        // the record without another registration.
        const bool same = old_keys && new_keys && *old_keys == *new_keys;
        if (same || (!old_keys && !new_keys)) {
            store_current_shortcut(*runtime, std::string(text));
            return {};
        }
    }

    // The new shortcut is registered before the old one is removed: if the host refuses it, the
    // old one has not been touched and still works.
    if (auto registered = host.register_shortcut(text, make_shortcut_handler(host)); !registered) {
        return registered;
    }
    if (current) {
        // If the old shortcut cannot be removed, the new one is withdrawn again and the record
        // keeps naming the old, so the two are not left active together.
        if (auto removed = host.unregister_shortcut(*current); !removed) {
            (void)host.unregister_shortcut(text);
            return removed;
        }
    }
    store_current_shortcut(*runtime, std::string(text));
    return {};
}

host::HostResult<void> restore_shortcut(host::Host& host,
                                        const std::optional<std::string>& previous) {
    if (previous)
        return apply_shortcut(host, *previous);
    auto runtime = host.state().get<ShortcutRuntime>();
    if (!runtime)
        return std::unexpected(not_ready());
    // There was no shortcut before, so whatever was registered since is removed. The record is
    // cleared only after the host has let go of it; with nothing registered this succeeds at once.
    if (const std::optional<std::string> current = runtime->registered()) {
        if (auto removed = host.unregister_shortcut(*current); !removed)
            return removed;
        runtime->set_registered(std::nullopt);
    }
    return {};
}

host::ShortcutHandler make_shortcut_handler(host::Host& host) {
    // Armed by a press, spent by the first release after it: further releases
    // of the same episode (one per auto-repeated press on some facilities)
    // start nothing.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // Copies of this handler share one flag through the pointer. Press, press, release, release
    // captures once: the first release swaps true for false, the second finds false and returns.
    // The exchange tests and clears in one step, so two releases on different threads cannot both
    // start a capture. `host` must outlive the handler.
    return [&host, armed](host::ShortcutState state) {
        if (state == host::ShortcutState::Pressed) {
            armed->store(true);
            return;
        }
        if (!armed->exchange(false))
            return;
        deliver_manual_capture(host);
    };
}

}  // namespace velnara::shell
