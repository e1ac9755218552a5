#pragma once
// URLs of the http and https schemes, parsed and written the way browsers do
// (the WHATWG URL Standard's rules for special schemes), so that an endpoint a
// user copies from a browser or a provider's page means the same thing here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velnara::endpoint {

enum class UrlError {
    MissingScheme,      // no "scheme:" at the start (there is never a base URL)
    UnsupportedScheme,  // a scheme other than http and https
    MissingHost,
    InvalidHost,  // refused by IDNA, or holding a code point no domain may hold
    InvalidIpv4,
    InvalidIpv6,
    InvalidPort,
    TooLong,  // 2 GiB or more, beyond what ICU's UTF-8 functions index
};

// A parsed URL. Every member is already in its serialised form, so two URLs are
// equal exactly when their `href` texts are.
struct Url {
    std::string scheme;                   // "http" or "https"
    std::string username;                 // percent-encoded, possibly empty
    std::string password;                 // percent-encoded, possibly empty
    std::string host;                     // ASCII domain, dotted IPv4, or IPv6 in brackets
    std::optional<std::uint16_t> port;    // absent for the scheme's default port
    std::string path;                     // starts with "/"; segments percent-encoded
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"

    // The URL's text. Parsing it gives this URL back.
    std::string href() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL (no base). Bytes that are not valid UTF-8 count as U+FFFD.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view text);

}  // namespace velnara::endpoint
