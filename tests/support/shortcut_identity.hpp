#pragma once
// What a host compares shortcut texts by in the tests: the parsed keys, so
// that "Ctrl+Alt+Z" and "Alt+Ctrl+Z" are one shortcut.

#include <optional>
#include <string>
#include <string_view>

#include "shortcut/shortcut_text.hpp"

namespace velnara::test {

inline std::optional<std::string> shortcut_identity(std::string_view text) {
    auto parsed = shortcut::parse_shortcut(text);
    if (!parsed)
        return std::nullopt;
    return std::to_string(parsed->modifiers) + "+" + parsed->key;
}

}  // namespace velnara::test
