#pragma once
// Global shortcuts on X11: each combination is a passive key grab on the root
// window, taken with every Caps Lock / Num Lock state so the locks do not
// matter. A grab is on a key code, but a shortcut names a key symbol: when
// the keyboard map or the active layout changes, each grab moves to the key
// that types the symbol now.
//
// The grabs and their key events live on a connection of our own, read by a
// GLib source on the main context; GDK's connection and its error handling
// stay untouched. A second connection of our own answers the release threads'
// key-state queries, so no Xlib connection is ever used from two threads.
//
// Per press episode the handler is called twice: Pressed on the main loop,
// then Released from a short-lived "velnara-shortcut-release" thread that
// tests the shortcut's key (by keycode, not the modifiers: the key can come
// up after them) every 50 ms. Auto-repeat while the key is held is one
// episode: with detectable auto-repeat the server sends repeated presses and
// one release; without it, a release followed at the same time by a press of
// the same key is a repeat. A new episode can start while an earlier
// release handler still runs, so nothing here ever waits for a handler.

#include <glib.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/gtk/desktop/desktop_types.hpp"

namespace velnara::host::gtk {

enum class KeyState { Pressed, Released };
using KeyHandler = std::function<void(KeyState)>;

class X11Shortcuts {
  public:
    // Connects to `display_name` (empty: $DISPLAY) and reads key events on
    // `context` (null: the default main context). Press handlers go through
    // `post`. Every member function runs on the thread of that context.
    [[nodiscard]] static std::expected<X11Shortcuts, DesktopError> open(
        const std::string& display_name, Post post, GMainContext* context = nullptr);

    X11Shortcuts(X11Shortcuts&&) noexcept;
    X11Shortcuts& operator=(X11Shortcuts&&) noexcept;
    // Releases every grab and waits for the release threads, so it must not
    // run while the main loop is needed by a running handler.
    ~X11Shortcuts();

    // Grabs the combination `text` names (Win is Super). Fails when the text
    // does not parse, no key types the key's symbol (nor, for a Latin
    // letter, stands at its Latin place), the same keys are
    // registered here already, or another client holds any lock state of the
    // combination (no grab is left behind then).
    [[nodiscard]] std::expected<void, DesktopError> register_shortcut(std::string_view text,
                                                                      KeyHandler handler);
    // Frees the grab of the keys `text` names; fails when they are not
    // registered here. A release thread of theirs ends without reporting.
    [[nodiscard]] std::expected<void, DesktopError> unregister_shortcut(std::string_view text);

    // Frees every grab at once and tells release threads to end, without
    // waiting for them (a restart is about to replace the process).
    void release_all();

    // Whether the server gave detectable auto-repeat.
    bool detectable_auto_repeat() const;

    struct Impl;

  private:
    explicit X11Shortcuts(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace velnara::host::gtk
