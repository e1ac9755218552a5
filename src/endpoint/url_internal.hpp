#pragma once
// Pieces shared by the URL parser's files; not part of the endpoint layer's API.

#include <expected>
#include <string>
#include <string_view>

#include "endpoint/url.hpp"

namespace velnara::endpoint::detail {

// UTF-8 to code points; each ill-formed sequence (maximal subpart) becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// The host of a special URL, serialised: a domain through IDNA, an IPv4 address
// in any of its written forms, or an IPv6 address in brackets.
[[nodiscard]] std::expected<std::string, UrlError> parse_host(std::u32string_view input);

}  // namespace velnara::endpoint::detail
