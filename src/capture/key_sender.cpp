/*
 * Turns a key text into key events in two stages: every character is first resolved to an event,
 * then the events go out one by one. All presses and releases of a chord pass through one helper,
 * which updates the list of held keys after the desktop accepts an event. A refused event ends the
 * chord at once and leaves that list as it stands, so the release step, run by the caller or the
 * destructor, knows what is still down.
 */
#include "capture/key_sender.hpp"

#include <algorithm>
#include <cstdint>

namespace velnara::capture {
namespace {

constexpr std::u16string_view ctrl_token = u"{CTRL}";

// The key_up flag is left out on purpose, so that a release matches the press it ends.
bool same_key(const desktop::KeyInput& a, const desktop::KeyInput& b) {
    return a.unicode == b.unicode && a.virtual_key == b.virtual_key && a.scan == b.scan;
}

// The key-down event for a character: its layout key without Shift, or the
// character itself as a Unicode event.
desktop::KeyInput key_down_for(desktop::Keyboard& keyboard, char16_t character) {
    const std::int16_t scan = keyboard.vk_key_scan(character);
    // The low byte is the key and the high byte the shift state, which is dropped: 0x0143 for "C"
    // gives key 0x43.
    const auto virtual_key = static_cast<std::uint16_t>(static_cast<std::uint16_t>(scan) & 0xFFu);
    if (scan == -1 || virtual_key == 0xFFu)
        return desktop::KeyInput{0, static_cast<std::uint16_t>(character), false, true};
    return desktop::KeyInput{virtual_key, 0, false, false};
}

}  // namespace

KeySender::KeySender(desktop::Keyboard& keyboard, platform::Clock& clock)
    : keyboard_(keyboard), clock_(clock) {}

KeySender::~KeySender() {
    release_held_keys();
}

std::expected<void, desktop::HResult> KeySender::send(std::u16string_view key_text,
                                                      std::chrono::milliseconds pause) {
    bool ctrl = false;
    if (key_text.starts_with(ctrl_token)) {
        ctrl = true;
        key_text.remove_prefix(ctrl_token.size());
    }
    // A bare "{CTRL}" ends here as empty, and "{ctrl}C" fails on its brace because the prefix
    // match is case-sensitive.
    if (key_text.empty() || key_text.find(u'{') != std::u16string_view::npos) {
        return std::unexpected(desktop::hresult::e_invalid_arg);
    }
    // Every key is looked up before the first is pressed: a chord that
    // cannot be finished is not begun, so no lone Ctrl reaches the
    // application.
    std::vector<desktop::KeyInput> downs;
    for (char16_t character : key_text) {
        downs.push_back(key_down_for(keyboard_, character));
        if (downs.back().unicode && !keyboard_.accepts_unicode_input()) {
            return std::unexpected(
                desktop::hresult_from_win32(desktop::win32_error::invalid_parameter));
        }
    }
    const desktop::KeyInput control{desktop::virtual_key::control, 0, false, false};
    if (ctrl) {
        if (auto sent = send_event(control, pause); !sent)
            return sent;
    }
    for (const desktop::KeyInput& down : downs) {
        if (auto sent = send_event(down, pause); !sent)
            return sent;
        desktop::KeyInput up = down;
        up.key_up = true;
        if (auto sent = send_event(up, pause); !sent)
            return sent;
    }
    if (ctrl) {
        desktop::KeyInput up = control;
        up.key_up = true;
        if (auto sent = send_event(up, pause); !sent)
            return sent;
    }
    return {};
}

void KeySender::release_held_keys() {
    // Each key leaves the list before its release is sent, so the loop ends even if every event is
    // refused.
    while (!held_.empty()) {
        desktop::KeyInput up = held_.back();
        held_.pop_back();
        up.key_up = true;
        (void)keyboard_.send_input(up);
    }
}

std::expected<void, desktop::HResult> KeySender::send_event(const desktop::KeyInput& input,
                                                            std::chrono::milliseconds pause) {
    auto sent = keyboard_.send_input(input);
    // Returning before the list changes keeps it true: a refused press is not recorded, and a
    // refused release stays held.
    if (!sent)
        return std::unexpected(desktop::hresult_from_win32(sent.error()));
    if (input.key_up) {
        auto it = std::find_if(held_.rbegin(), held_.rend(),
                               [&](const desktop::KeyInput& k) { return same_key(k, input); });
        // Erases the latest matching press; next(it).base() is the forward iterator to the element
        // that the reverse iterator points at.
        if (it != held_.rend())
            held_.erase(std::next(it).base());
    } else {
        held_.push_back(input);
    }
    clock_.sleep_for(pause);
    return {};
}

}  // namespace velnara::capture
