#pragma once
// Synthetic key chords for the copy and paste keys. A key text such as
// "{CTRL}C" becomes one SendInput call per key event, each followed by a
// pause: Ctrl down, C down, C up, Ctrl up. The character's key is the one the
// current layout reports for it, sent without Shift; a layout without such a
// key gets the character as a Unicode key event instead, where the desktop
// takes those, and otherwise the chord is refused before any key is pressed.
//
// The sender remembers every key it has pressed and not yet released, so that
// a chord cut short by a refused event never leaves a key held down: the
// caller releases them, and the sender does so itself when it goes away.

#include <chrono>
#include <expected>
#include <string_view>
#include <vector>

#include "capture/desktop/keyboard.hpp"
#include "platform/clock.hpp"

namespace velnara::capture {

inline constexpr std::chrono::milliseconds key_event_pause{10};

class KeySender {
  public:
    KeySender(desktop::Keyboard& keyboard, platform::Clock& clock);
    ~KeySender();
    KeySender(const KeySender&) = delete;
    KeySender& operator=(const KeySender&) = delete;

    // Sends the chord; the error is HRESULT_FROM_WIN32 of the refused event's
    // last error. Only the {CTRL} modifier is known.
    [[nodiscard]] std::expected<void, desktop::HResult> send(std::u16string_view key_text,
                                                             std::chrono::milliseconds pause);

    // A key-up event for every key still held, last pressed first; failures are ignored.
    void release_held_keys();

  private:
    [[nodiscard]] std::expected<void, desktop::HResult> send_event(const desktop::KeyInput& input,
                                                                   std::chrono::milliseconds pause);

    desktop::Keyboard& keyboard_;
    platform::Clock& clock_;
    std::vector<desktop::KeyInput> held_;  // key-down events not yet matched by a key-up
};

}  // namespace velnara::capture
