// The basic URL parser of the WHATWG URL Standard, reduced to what http and
// https use: no base URL, no state override, no file or opaque-path states.
// States and steps keep the standard's order so each can be checked against it.

#include "endpoint/url.hpp"

#include <unicode/utf8.h>

#include <climits>
#include <cstddef>
#include <vector>

#include "endpoint/url_internal.hpp"
#include "text/text_rules.hpp"

namespace velnara::endpoint {

namespace detail {

// Ill-formed bytes become U+FFFD instead of failing, so decoding has no error result. The length
// must fit in 32 bits for the cast below; parse_url checks that before it calls.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // A code point takes at least one byte, so this capacity is enough.
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// The macro does not check its input, so the caller must pass a valid code point, never the eof
// marker.
void append_utf8(std::string& out, char32_t c) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

}  // namespace detail

namespace {

using detail::append_utf8;

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t eof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

// The percent-encode sets: the C0 control set, and sets that each add a few
// code points to it or to another set here.
bool in_c0_control_set(char32_t c) {
    // The upper test takes in DEL and everything outside ASCII. As the other sets build on this
    // one, a character outside any of them is a single ASCII byte.
    return c <= 0x1F || c > 0x7E;
}
bool in_fragment_set(char32_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(char32_t c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(char32_t c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// Encodes each UTF-8 byte by itself: U+00E9 is the bytes C3 A9 and gives "%C3%A9". "%" is in none
// of the sets, so escapes already in the input pass through and are not encoded twice.
void append_encoded(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
    if (!in_set(c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
}

// Path segments are checked after encoding; "." and "%" are never encoded, so
// the encoded text still shows every spelling of a dot segment.
bool is_single_dot(std::string_view s) {
    return s == "." || text::ascii_equal_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || text::ascii_equal_ignoring_case(s, ".%2e") ||
           text::ascii_equal_ignoring_case(s, "%2e.") ||
           text::ascii_equal_ignoring_case(s, "%2e%2e");
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http") {
        return 80;
    }
    return 443;  // https, the only other scheme taken
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines go
// everywhere, before any state sees the input.
std::u32string clean_input(std::u32string input) {
    const auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && is_c0_or_space(input[begin])) {
        ++begin;
    }
    while (end > begin && is_c0_or_space(input[end - 1])) {
        --end;
    }
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') {
            out.push_back(input[i]);
        }
    }
    return out;
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

}  // namespace

std::string Url::href() const {
    std::string out = scheme + "://";
    // A password without a username still needs the "@" and is written as ":password@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password;
        }
        out += '@';
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    out += path;
    // Tests presence, not content: an empty query still writes its "?", and an empty fragment its
    // "#".
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Runs one state per character. A state that must leave its character to the next one steps the
// pointer back, which the loop's increment then undoes. Path segments collect in a list, so that
// dot segments can remove earlier ones, and are joined only at the end. The first error returns at
// once, and no partly filled Url gets out.
std::expected<Url, UrlError> parse_url(std::string_view text) {
    if (text.size() > INT32_MAX) {
        return std::unexpected(UrlError::TooLong);
    }
    const std::u32string input = clean_input(detail::decode_utf8(text));
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    // Reading past the end gives eof, so states can look ahead without a bounds check.
    const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[i] : eof; };

    Url url;
    std::vector<std::string> segments;
    std::u32string buffer;  // scheme, userinfo, host or port being read
    std::string segment;    // path segment being read, already encoded
    // These flags last across characters: whether an "@" was met, whether the host is within [ ],
    // and whether the userinfo has passed its first ":".
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    State state = State::SchemeStart;

    // A backslash counts as a slash here, as the standard has it for http and https.
    const auto is_path_end = [](char32_t c) {
        return c == eof || c == '/' || c == '\\' || c == '?' || c == '#';
    };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = at(pointer);
        switch (state) {
            case State::SchemeStart:
                if (!is_ascii_alpha(c)) {
                    return std::unexpected(UrlError::MissingScheme);
                }
                buffer.push_back(static_cast<char32_t>(text::ascii_lower(static_cast<char>(c))));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(
                        static_cast<char32_t>(text::ascii_lower(static_cast<char>(c))));
                } else if (c == ':') {
                    if (buffer != U"http" && buffer != U"https") {
                        return std::unexpected(UrlError::UnsupportedScheme);
                    }
                    url.scheme.assign(buffer.begin(), buffer.end());
                    buffer.clear();
                    state = State::SpecialAuthoritySlashes;
                } else {
                    // Without a base URL, text that is not "scheme:" cannot be resolved.
                    return std::unexpected(UrlError::MissingScheme);
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(pointer + 1) == '/') {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Only the last "@" ends the userinfo; earlier ones belong to it.
                    if (at_sign_seen) {
                        // The previous "@" turned out to be userinfo, so it is put back in encoded
                        // form: "a@b@h" gives the username "a%40b" and the host "h".
                        buffer.insert(0, U"%40");
                    }
                    at_sign_seen = true;
                    for (char32_t u : buffer) {
                        // Only the first ":" separates. Later ones go into the password as "%3A",
                        // even when they follow a further "@".
                        if (u == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, u,
                                       in_userinfo_set);
                    }
                    buffer.clear();
                } else if (is_path_end(c)) {
                    if (at_sign_seen && buffer.empty()) {
                        return std::unexpected(UrlError::MissingHost);
                    }
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // A ":" within brackets belongs to an IPv6 address, so in "[::1]:8080" only the
                // last one starts the port.
                if (const bool port_follows = c == ':' && !inside_brackets;
                    port_follows || is_path_end(c)) {
                    // A path end is left for PathStart to read; the ":" is consumed.
                    if (!port_follows) {
                        --pointer;
                    }
                    if (buffer.empty()) {
                        return std::unexpected(UrlError::MissingHost);
                    }
                    auto host = detail::parse_host(buffer);
                    if (!host) {
                        return std::unexpected(host.error());
                    }
                    url.host = std::move(*host);
                    buffer.clear();
                    state = port_follows ? State::Port : State::PathStart;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (is_path_end(c)) {
                    // A ":" without digits is accepted and leaves the port unset.
                    if (!buffer.empty()) {
                        // Leading zeros are allowed, so the digits can be many.
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Testing after each digit also prevents overflow: the value never
                            // exceeds 65535 * 10 + 9 before it is refused.
                            if (port > 65535) {
                                return std::unexpected(UrlError::InvalidPort);
                            }
                        }
                        if (port != default_port(url.scheme)) {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return std::unexpected(UrlError::InvalidPort);
                }
                break;

            case State::PathStart:
                state = State::Path;
                if (c != '/' && c != '\\') {
                    --pointer;
                }
                break;

            case State::Path:
                if (is_path_end(c)) {
                    const bool slash = c == '/' || c == '\\';
                    if (is_double_dot(segment)) {
                        // A ".." at the root has nothing to remove and is ignored.
                        if (!segments.empty()) {
                            segments.pop_back();
                        }
                        // A dot segment at the end leaves an empty segment, which keeps the
                        // closing slash: "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
                        if (!slash) {
                            segments.emplace_back();
                        }
                    } else if (is_single_dot(segment)) {
                        if (!slash) {
                            segments.emplace_back();
                        }
                    } else {
                        segments.push_back(std::move(segment));
                    }
                    // Needed after the move above, which leaves the string's content unspecified.
                    segment.clear();
                    if (c == '?') {
                        // Creates the empty string that the Query state appends to through the
                        // optional; Fragment depends on the same step.
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(segment, c, in_path_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != eof) {
                    append_encoded(*url.query, c, in_special_query_set);
                }
                break;

            case State::Fragment:
                if (c != eof) {
                    // "#" is not in the fragment set, so further ones stay as they are.
                    append_encoded(*url.fragment, c, in_fragment_set);
                }
                break;
        }
        // Tested after the switch so that the current state gets to handle eof. If it stepped
        // back, the pointer is below size again and the next state sees eof in turn.
        if (pointer >= size) {
            break;
        }
    }

    // Path adds at least one segment before it ends, so the path is never empty and starts with
    // "/".
    for (const std::string& s : segments) {
        url.path += '/';
        url.path += s;
    }
    return url;
}

}  // namespace velnara::endpoint
