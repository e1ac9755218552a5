// Shortcut texts: what parses, to which modifier set and key, and which texts
// name the same shortcut.

#include "shortcut/shortcut_text.hpp"

#include <gtest/gtest.h>

namespace velnara::shortcut {
namespace {

// The last token is the key and the tokens before it are modifiers. Tokens are trimmed, and names
// match in any letter case, as "CONTROL" and "up" show.
TEST(ShortcutText, ParsesModifiersAndCanonicalKey) {
    struct Case {
        std::string_view text;
        // Modifiers form a bit set, so order and repeats vanish: "Super+Cmd+Command" leaves the
        // single bit ModifierSuper.
        std::uint8_t modifiers;
        std::string_view key;
    };
    // Aliases meet in one key name, such as "1" in Digit1 and "Num7" in Numpad7. The last row
    // surrounds its tokens with U+3000, U+00A0, a tab and a newline, so trimming has to cover
    // Unicode spaces as well as ASCII ones.
    const Case cases[] = {
        {"Ctrl+Alt+Z", ModifierCtrl | ModifierAlt, "KeyZ"},
        {" ctrl + alt + z ", ModifierCtrl | ModifierAlt, "KeyZ"},
        {"CONTROL+ALT+KeyZ", ModifierCtrl | ModifierAlt, "KeyZ"},
        {"CmdOrCtrl+Shift+Space", ModifierCtrl | ModifierShift, "Space"},
        {"CommandOrControl+Option+space", ModifierCtrl | ModifierAlt, "Space"},
        {"Super+Cmd+Command+F12", ModifierSuper, "F12"},
        {"Ctrl+Ctrl+1", ModifierCtrl, "Digit1"},
        {"Alt+Digit0", ModifierAlt, "Digit0"},
        {"Ctrl+F24", ModifierCtrl, "F24"},
        {"Ctrl+Num7", ModifierCtrl, "Numpad7"},
        {"Ctrl+NumpadAdd", ModifierCtrl, "NumpadAdd"},
        {"Ctrl+up", ModifierCtrl, "ArrowUp"},
        {"Ctrl+ArrowLeft", ModifierCtrl, "ArrowLeft"},
        {"Ctrl+`", ModifierCtrl, "Backquote"},
        {"Ctrl+Backquote", ModifierCtrl, "Backquote"},
        {"Ctrl+/", ModifierCtrl, "Slash"},
        {"Ctrl+-", ModifierCtrl, "Minus"},
        {"Ctrl+PageDown", ModifierCtrl, "PageDown"},
        {"Ctrl+Escape", ModifierCtrl, "Escape"},
        {"Z", 0, "KeyZ"},
        {"\u3000Ctrl\u00a0+\tZ\n", ModifierCtrl, "KeyZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        // ASSERT leaves the test here, because the checks below must not read a result that holds
        // an error.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->key, c.key);
    }
}

TEST(ShortcutText, RefusesMalformedTexts) {
    // Position decides the error. In "Ctrl+Z+Alt" the Z stands in a modifier's place, while in
    // "Ctrl+Alt" the Alt stands in the key's place. A plus sign is a separator, so "Ctrl++Z"
    // splits into "Ctrl", an empty token and "Z".
    const std::pair<std::string_view, ShortcutParseError> cases[] = {
        {"", ShortcutParseError::EmptyToken},
        {"   ", ShortcutParseError::EmptyToken},
        {"Ctrl++Z", ShortcutParseError::EmptyToken},
        {"Ctrl+Alt+", ShortcutParseError::EmptyToken},
        {"Ctrl+Alt+ ", ShortcutParseError::EmptyToken},
        {"+Z", ShortcutParseError::EmptyToken},
        {"Ctrl+Z+Alt", ShortcutParseError::UnknownModifier},
        {"Hyper+Z", ShortcutParseError::UnknownModifier},
        {"Ctrl+Alt", ShortcutParseError::UnknownKey},
        {"Ctrl+F25", ShortcutParseError::UnknownKey},
        {"Ctrl+F0", ShortcutParseError::UnknownKey},
        {"Ctrl+F01", ShortcutParseError::UnknownKey},
        {"Ctrl+KeyZZ", ShortcutParseError::UnknownKey},
        {"Ctrl+NoSuchKey", ShortcutParseError::UnknownKey},
        {"Ctrl+\u00e9", ShortcutParseError::UnknownKey},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), error);
    }
}

TEST(ShortcutText, ComparesByModifierSetAndKey) {
    EXPECT_TRUE(same_shortcut("ctrl + alt + z", "Ctrl+Alt+Z"));
    EXPECT_TRUE(same_shortcut("Alt+Ctrl+Z", "Ctrl+Alt+Z"));
    EXPECT_TRUE(same_shortcut("CONTROL+ALT+KeyZ", "Ctrl+Alt+Z"));
    EXPECT_TRUE(same_shortcut("CmdOrCtrl+Shift+Space", "Ctrl+Shift+Space"));
    EXPECT_TRUE(same_shortcut("Ctrl+Num0", "Ctrl+Numpad0"));

    // These pairs differ in the key, in one modifier, and in one extra modifier, so a subset of
    // the modifiers is not enough for a match.
    EXPECT_FALSE(same_shortcut("Ctrl+Alt+Z", "Ctrl+Alt+X"));
    EXPECT_FALSE(same_shortcut("Ctrl+Alt+Z", "Ctrl+Shift+Z"));
    EXPECT_FALSE(same_shortcut("Ctrl+Alt+Z", "Ctrl+Alt+Shift+Z"));
    // A digit and the keypad digit are different keys.
    EXPECT_FALSE(same_shortcut("Ctrl+0", "Ctrl+Num0"));
    // A text that does not parse names no shortcut, not even its own.
    EXPECT_FALSE(same_shortcut("Ctrl++Z", "Ctrl++Z"));
}

}  // namespace
}  // namespace velnara::shortcut
