#pragma once
// check() in one pass with the visitor known at compile time: readers that
// take a few values out of many small texts (the streamed reply chunks) get
// the visitor's calls inlined into the walk. The rules are parse()'s; only
// the answer is a bare yes or no (check() gives the error).

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>

#include "json/parser.hpp"
#include "json/scan.hpp"

namespace velnara::json {

namespace check_detail {

using Byte = unsigned char;

inline const Byte* skip_ws(const Byte* p, const Byte* end) {
    if (p<end&& * p> ' ')
        return p;  // most tokens follow the last directly
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    return p;
}

inline bool hex4(const Byte* p, const Byte* end) {
    if (end - p < 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        const Byte c = p[i];
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')))
            return false;
    }
    return true;
}

// `p` on the opening quote; past the closing quote, or null.
inline const Byte* string(const Byte* p, const Byte* end) {
    ++p;
    for (;;) {
        p = scan::scan_plain(p, end);
        if (p == end)
            return nullptr;
        const Byte c = *p;
        if (c == '"')
            return p + 1;
        if (c == '\\') {
            if (end - p < 2)
                return nullptr;
            switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    p += 2;
                    continue;
                case 'u':
                    // Any four hex digits: a lone surrogate reads as U+FFFD.
                    if (!hex4(p + 2, end))
                        return nullptr;
                    p += 6;
                    continue;
                default:
                    return nullptr;
            }
        }
        if (c < 0x20)
            return nullptr;
        do {
            const std::size_t n = scan::utf8_sequence(p, end);
            if (n == 0)
                return nullptr;
            p += n;
        } while (p < end && *p >= 0x80);
    }
}

inline const Byte* digits(const Byte* p, const Byte* end) {
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    return p;
}

// `p` on '-' or a digit; past the number, or null.
inline const Byte* number(const Byte* p, const Byte* end) {
    const Byte* start = p;
    if (*p == '-')
        ++p;
    if (p == end)
        return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        p = digits(p + 1, end);
    } else {
        return nullptr;
    }
    const Byte* integer_end = p;
    if (p < end && *p == '.') {
        ++p;
        if (p == end || *p < '0' || *p > '9')
            return nullptr;
        p = digits(p, end);
    }
    bool negative_exponent = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            negative_exponent = *p == '-';
            ++p;
        }
        if (p == end || *p < '0' || *p > '9')
            return nullptr;
        p = digits(p, end);
    }
    if (p < end && *p >= '0' && *p <= '9')
        return nullptr;  // a leading zero
    // Integers of up to nineteen digits are exact; anything else is read as
    // a double, which may not overflow (underflow reads as zero).
    if (p == integer_end && integer_end - start <= 19)
        return p;
    double d;
    const auto [ptr, ec] =
        std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p), d);
    if (ec == std::errc::result_out_of_range)
        return negative_exponent ? p : nullptr;
    return ec == std::errc() ? p : nullptr;
}

inline const Byte* literal(const Byte* p, const Byte* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
        return nullptr;
    return p + word.size();
}

inline std::string_view view(const Byte* from, const Byte* to) {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

template <class Visitor>
const Byte* value(const Byte* p, const Byte* end, int depth, Visitor& visitor);

// A member's or element's value at `p` and what follows it: past the
// closing bracket (setting `closed`), at the next item, or null.
template <class Visitor>
const Byte* item(const Byte* p, const Byte* end, int depth, Visitor& visitor, Byte close,
                 bool& closed) {
    const Byte* start = p;
    p = value(p, end, depth, visitor);
    if (p == nullptr)
        return nullptr;
    visitor.value(depth, view(start, p));
    p = skip_ws(p, end);
    if (p == end)
        return nullptr;
    if (*p == close) {
        closed = true;
        return p + 1;
    }
    if (*p != ',')
        return nullptr;
    return skip_ws(p + 1, end);
}

// `p` on a value's first byte; past the value, or null.
template <class Visitor>
const Byte* value(const Byte* p, const Byte* end, int depth, Visitor& visitor) {
    switch (*p) {
        case '"':
            return string(p, end);
        case 't':
            return literal(p, end, "true");
        case 'f':
            return literal(p, end, "false");
        case 'n':
            return literal(p, end, "null");
        case '[': {
            if (++depth > max_depth)
                return nullptr;
            p = skip_ws(p + 1, end);
            if (p < end && *p == ']')
                return p + 1;
            bool closed = false;
            for (std::size_t index = 0; p != nullptr && !closed; ++index) {
                if (p == end)
                    return nullptr;
                visitor.element(depth, index);
                p = item(p, end, depth, visitor, ']', closed);
            }
            return p;
        }
        case '{': {
            if (++depth > max_depth)
                return nullptr;
            p = skip_ws(p + 1, end);
            if (p < end && *p == '}')
                return p + 1;
            bool closed = false;
            while (p != nullptr && !closed) {
                if (p == end || *p != '"')
                    return nullptr;
                const Byte* key = p;
                p = string(p, end);
                if (p == nullptr)
                    return nullptr;
                visitor.member(depth, view(key, p));
                p = skip_ws(p, end);
                if (p == end || *p != ':')
                    return nullptr;
                p = skip_ws(p + 1, end);
                if (p == end)
                    return nullptr;
                p = item(p, end, depth, visitor, '}', closed);
            }
            return p;
        }
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9'))
                return number(p, end);
            return nullptr;
    }
}

}  // namespace check_detail

// True when check(text) succeeds; `visitor` (with member, element and value
// as CheckVisitor has them) is told of the structure on the way, and what it
// was told counts only when the answer is true.
template <class Visitor>
bool check_visiting(std::string_view text, Visitor& visitor) {
    using check_detail::Byte;
    if (text.size() > 0xFFFFFFFEu)
        return false;
    const auto* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    p = check_detail::skip_ws(p, end);
    if (p == end)
        return false;
    p = check_detail::value(p, end, 0, visitor);
    return p != nullptr && check_detail::skip_ws(p, end) == end;
}

}  // namespace velnara::json
