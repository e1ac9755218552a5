#pragma once
// HTTP's token: the characters a header name or a media type's type and
// subtype are made of (ASCII letters, digits and !#$%&'*+-.^_`|~).

#include <string_view>

namespace velnara::endpoint {

constexpr bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One token character or more.
constexpr bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

}  // namespace velnara::endpoint
