#pragma once
// Shortcut texts such as "Ctrl+Alt+Z": the form in which the global shortcut
// is stored in the settings and exchanged with the pages. Registration, the
// settings check and the comparison of two texts all use this one parse.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velnara::shortcut {

enum Modifier : std::uint8_t {
    ModifierCtrl = 1 << 0,
    ModifierAlt = 1 << 1,
    ModifierShift = 1 << 2,
    ModifierSuper = 1 << 3,  // the Windows key / Super
};

struct Shortcut {
    std::uint8_t modifiers = 0;  // a set of Modifier bits
    // The key's KeyboardEvent code name: "KeyZ", "Digit1", "F5", "Space",
    // "ArrowUp", "Numpad0", "Backquote", ... Aliases are resolved to it.
    std::string key;

    bool has(Modifier m) const { return (modifiers & m) != 0; }
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutParseError : std::uint8_t {
    EmptyToken,       // two "+" in a row, or one at either end, or an empty text
    UnknownModifier,  // a token before the last that names no modifier
    UnknownKey,       // a last token that names no key
};

// Tokens separated by "+", white space around each ignored, case ignored;
// every token but the last a modifier word, the last the key.
[[nodiscard]] std::expected<Shortcut, ShortcutParseError> parse_shortcut(std::string_view text);

// True when both texts parse and name the same modifier set and key.
bool same_shortcut(std::string_view a, std::string_view b);

// The facility's own wording of a parse failure (never shown to the user).
std::string_view describe(ShortcutParseError error);

}  // namespace velnara::shortcut
