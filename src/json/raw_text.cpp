#include "json/raw_text.hpp"

#include <cstring>

#include "json/parser.hpp"
#include "json/scan.hpp"

namespace velnara::json::raw {
namespace {

// One past the closing quote of the string at text[0].
std::size_t string_size(std::string_view text) {
    std::size_t from = 1;
    for (;;) {
        const void* hit =
            from < text.size() ? std::memchr(text.data() + from, '"', text.size() - from) : nullptr;
        if (hit == nullptr)
            return text.size();
        const std::size_t quote =
            static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // A quote after an odd run of backslashes is escaped.
        std::size_t backslashes = 0;
        while (quote - backslashes > 1 && text[quote - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote + 1;
        from = quote + 1;
    }
}

}  // namespace

std::string_view skip_ws(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t'))
        ++i;
    return text.substr(i);
}

std::size_t value_size(std::string_view text) {
    if (text.empty())
        return 0;
    const char first = text.front();
    if (first == '"')
        return string_size(text);
    if (first == '{' || first == '[') {
        const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = begin + text.size();
        std::size_t depth = 0;
        for (const unsigned char* p = begin; p < end;) {
            p = scan::scan_structural(p, end);
            if (p == end)
                break;
            const unsigned char c = *p;
            if (c == '"') {
                p += string_size(text.substr(static_cast<std::size_t>(p - begin)));
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return static_cast<std::size_t>(p - begin) + 1;
            }
            ++p;
        }
        return text.size();
    }
    // A number or a literal runs to the next delimiter.
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            break;
    }
    return i;
}

bool key_is(std::string_view quoted_key, std::string_view key) {
    if (quoted_key.size() < 2)
        return false;
    const std::string_view inner = quoted_key.substr(1, quoted_key.size() - 2);
    if (inner.size() <= key.size())
        return inner == key;  // escapes only ever make the written form longer
    if (inner.find('\\') == std::string_view::npos)
        return false;
    return string_value(quoted_key) == key;
}

std::string string_value(std::string_view quoted) {
    if (quoted.size() >= 2) {
        const std::string_view inner = quoted.substr(1, quoted.size() - 2);
        if (inner.find('\\') == std::string_view::npos)
            return std::string(inner);
    }
    auto v = parse(quoted);
    if (!v || !v->is_string())
        return {};
    return std::move(v->as_string());
}

}  // namespace velnara::json::raw
