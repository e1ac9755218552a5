#pragma once
// Synthetic keystrokes: SendInput with one keyboard event per call, and the
// layout look-up that finds the key of a character.

#include <cstdint>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

namespace virtual_key {
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t packet = 0xE7;
}  // namespace virtual_key

// One INPUT_KEYBOARD record: wScan 0 for a virtual key, the character for a
// Unicode event; time 0, no extra information.
struct KeyInput {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0;
    bool key_up = false;
    bool unicode = false;  // KEYEVENTF_UNICODE
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    // VkKeyScanW: the virtual key in the low byte and the shift state in the
    // high byte, or -1 when the layout has no key for the character.
    virtual std::int16_t vk_key_scan(char16_t character) = 0;
    // SendInput of one event; an error when the event was not accepted.
    virtual Win32Result<void> send_input(const KeyInput& input) = 0;
    // Whether send_input takes Unicode events. A desktop that can only press
    // keys of its layout says no, and a character without a key then cannot
    // be typed at all.
    virtual bool accepts_unicode_input() { return true; }
    // The server time now: no earlier than that of every event send_input
    // has sent (X11: a property change's time, read after the events went
    // out). 0 when the desktop does not stamp its events.
    virtual ServerTime server_time() { return 0; }
};

}  // namespace velnara::desktop
