/*
 * Turns a shortcut text into a set of modifier bits plus one canonical key code, and compares two
 * texts by that result. The parser cuts the text at each "+", trims and upper-cases the piece, and
 * looks it up as a modifier word or, for the last piece, as a key. Both lookups compare bytes
 * exactly against upper-case spellings, so they depend on the upper-casing having been done first.
 * Nothing is kept between calls; the lookup tables are constant.
 */
#include "shortcut/shortcut_text.hpp"

#include "text/text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace velnara::shortcut {
namespace {

// Changes only the bytes a to z, whatever the locale. The bytes of a multi-byte UTF-8 character
// all lie outside that range, so such characters pass through intact.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Expects a word that is already upper-cased. Several spellings share one bit: "CMDORCTRL" gives
// Ctrl, while plain "CMD" gives Super.
std::optional<Modifier> modifier_of(std::string_view upper) {
    static constexpr std::array<std::pair<std::string_view, Modifier>, 12> words{{
        {"CTRL", ModifierCtrl},
        {"CONTROL", ModifierCtrl},
        {"CMDORCTRL", ModifierCtrl},
        {"CMDORCONTROL", ModifierCtrl},
        {"COMMANDORCTRL", ModifierCtrl},
        {"COMMANDORCONTROL", ModifierCtrl},
        {"ALT", ModifierAlt},
        {"OPTION", ModifierAlt},
        {"SHIFT", ModifierShift},
        {"SUPER", ModifierSuper},
        {"CMD", ModifierSuper},
        {"COMMAND", ModifierSuper},
    }};
    for (const auto& [word, modifier] : words)
        if (word == upper)
            return modifier;
    return std::nullopt;
}

// Upper-cased spellings and the code each names. Letters, digits and F1-F24
// are handled in key_of; this table holds the named keys and their aliases.
constexpr std::pair<std::string_view, std::string_view> named_keys[] = {
    {"BACKQUOTE", "Backquote"},
    {"`", "Backquote"},
    {"BACKSLASH", "Backslash"},
    {"\\", "Backslash"},
    {"BRACKETLEFT", "BracketLeft"},
    {"[", "BracketLeft"},
    {"BRACKETRIGHT", "BracketRight"},
    {"]", "BracketRight"},
    {"COMMA", "Comma"},
    {",", "Comma"},
    {"EQUAL", "Equal"},
    {"=", "Equal"},
    {"MINUS", "Minus"},
    {"-", "Minus"},
    {"PERIOD", "Period"},
    {".", "Period"},
    {"QUOTE", "Quote"},
    {"'", "Quote"},
    {"SEMICOLON", "Semicolon"},
    {";", "Semicolon"},
    {"SLASH", "Slash"},
    {"/", "Slash"},
    {"BACKSPACE", "Backspace"},
    {"CAPSLOCK", "CapsLock"},
    {"ENTER", "Enter"},
    {"RETURN", "Enter"},
    {"SPACE", "Space"},
    {"TAB", "Tab"},
    {"DELETE", "Delete"},
    {"DEL", "Delete"},
    {"END", "End"},
    {"HOME", "Home"},
    {"INSERT", "Insert"},
    {"PAGEDOWN", "PageDown"},
    {"PAGEUP", "PageUp"},
    {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"},
    {"PAUSE", "Pause"},
    {"NUMLOCK", "NumLock"},
    {"ESCAPE", "Escape"},
    {"ESC", "Escape"},
    {"ARROWUP", "ArrowUp"},
    {"UP", "ArrowUp"},
    {"ARROWDOWN", "ArrowDown"},
    {"DOWN", "ArrowDown"},
    {"ARROWLEFT", "ArrowLeft"},
    {"LEFT", "ArrowLeft"},
    {"ARROWRIGHT", "ArrowRight"},
    {"RIGHT", "ArrowRight"},
    {"NUMPADADD", "NumpadAdd"},
    {"NUMADD", "NumpadAdd"},
    {"NUMPADPLUS", "NumpadAdd"},
    {"NUMPLUS", "NumpadAdd"},
    {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"NUMPADENTER", "NumpadEnter"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMPADEQUAL", "NumpadEqual"},
    {"NUMEQUAL", "NumpadEqual"},
    {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEUP", "AudioVolumeUp"},
    {"VOLUMEUP", "AudioVolumeUp"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
    {"VOLUMEMUTE", "AudioVolumeMute"},
    {"MEDIAPLAYPAUSE", "MediaPlayPause"},
    {"MEDIASTOP", "MediaStop"},
    {"MEDIATRACKNEXT", "MediaTrackNext"},
    {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    {"MEDIATRACKPREV", "MediaTrackPrevious"},
    {"CONTEXTMENU", "ContextMenu"},
    {"NUMPAD0", "Numpad0"},
    {"NUMPAD1", "Numpad1"},
    {"NUMPAD2", "Numpad2"},
    {"NUMPAD3", "Numpad3"},
    {"NUMPAD4", "Numpad4"},
    {"NUMPAD5", "Numpad5"},
    {"NUMPAD6", "Numpad6"},
    {"NUMPAD7", "Numpad7"},
    {"NUMPAD8", "Numpad8"},
    {"NUMPAD9", "Numpad9"},
};

// Compares the char directly, so a byte above 0x7F, negative where char is signed, is simply no
// digit. std::isdigit would need a cast to unsigned char first.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Tries the spellings that follow a pattern, then the table. "7" gives "Digit7", "NUM7" gives
// "Numpad7", and "NUMPAD7" fits no pattern and is found in the table. A lone "F" is taken as the
// letter and gives "KeyF".
std::optional<std::string> key_of(std::string_view upper) {
    // A letter, alone or as "KeyX".
    if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z')
        return "Key" + std::string(upper);
    // The length test makes index 3 valid; "KEY1" passes it but not the letter range, and ends up
    // matching nothing.
    if (upper.size() == 4 && upper.starts_with("KEY") && upper[3] >= 'A' && upper[3] <= 'Z')
        return "Key" + std::string(upper.substr(3));
    // A digit, alone or as "DigitN".
    if (upper.size() == 1 && is_digit(upper[0]))
        return "Digit" + std::string(upper);
    if (upper.size() == 6 && upper.starts_with("DIGIT") && is_digit(upper[5]))
        return "Digit" + std::string(upper.substr(5));
    // "NUM0" to "NUM9" for the keypad digits.
    if (upper.size() == 4 && upper.starts_with("NUM") && is_digit(upper[3]))
        return "Numpad" + std::string(upper.substr(3));
    // F1 to F24.
    if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F' &&
        std::all_of(upper.begin() + 1, upper.end(), is_digit) && upper[1] != '0') {
        // Cannot throw: the condition above leaves one or two digits, the first not zero. That
        // same condition turns away "F0" and "F05".
        const int n = std::stoi(std::string(upper.substr(1)));
        // Two digits reach up to 99, so "F25" is stopped here and falls through to the table,
        // which has no such name.
        if (n >= 1 && n <= 24)
            return "F" + std::to_string(n);
    }
    for (const auto& [name, code] : named_keys)
        if (name == upper)
            return std::string(code);
    return std::nullopt;
}

}  // namespace

// For "Ctrl+Alt+Z" the first two rounds set bits 1 and 2, making modifiers 3, and the third stores
// "KeyZ" and returns. Errors are reported for the first bad token from the left, so "Foo+" is
// UnknownModifier and not EmptyToken.
std::expected<Shortcut, ShortcutParseError> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    std::size_t start = 0;
    while (true) {
        // A "+" is always a separator and can never be the key itself: "Ctrl++" fails with
        // EmptyToken. The keypad's plus is written as a word, such as "NumPlus".
        const std::size_t plus = text.find('+', start);
        const bool last = plus == std::string_view::npos;
        const std::string_view token = text::trim_white_space(
            text.substr(start, last ? std::string_view::npos : plus - start));
        // Tested before the lookups so that an empty text is reported as EmptyToken rather than
        // UnknownKey.
        if (token.empty())
            return std::unexpected(ShortcutParseError::EmptyToken);
        const std::string upper = ascii_upper(token);
        // The last token is looked up only as a key, so "Ctrl" alone is an UnknownKey, while "Z"
        // alone parses with no modifiers.
        if (last) {
            auto key = key_of(upper);
            if (!key)
                return std::unexpected(ShortcutParseError::UnknownKey);
            shortcut.key = std::move(*key);
            return shortcut;
        }
        // A token after the key (Ctrl+Z+Alt) fails here: Z is no modifier word.
        auto modifier = modifier_of(upper);
        if (!modifier)
            return std::unexpected(ShortcutParseError::UnknownModifier);
        // Or-ing the bits makes order and repetition irrelevant: "Ctrl+Control+Z" equals "Ctrl+Z".
        shortcut.modifiers |= *modifier;
        // After a trailing "+" this equals text.size(), which find and substr both accept; the
        // next token is then empty and ends the parse.
        start = plus + 1;
    }
}

// Compares parsed values, so "Control+Esc" and "ctrl + escape" are the same. Two identical texts
// that do not parse are not.
bool same_shortcut(std::string_view a, std::string_view b) {
    auto pa = parse_shortcut(a);
    auto pb = parse_shortcut(b);
    return pa && pb && *pa == *pb;
}

std::string_view describe(ShortcutParseError error) {
    switch (error) {
        case ShortcutParseError::EmptyToken:
            return "the shortcut has an empty part";
        case ShortcutParseError::UnknownModifier:
            return "the shortcut names an unknown modifier";
        case ShortcutParseError::UnknownKey:
            return "the shortcut names an unknown key";
    }
    // Reached only by a value that is none of the enumerators handled above.
    return "the shortcut cannot be parsed";
}

}  // namespace velnara::shortcut
