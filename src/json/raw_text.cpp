#include "json/raw_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The bytes of one 64-byte block that are `c`, as bits in text order.
#if defined(__SSE2__)
std::uint64_t block_bits(const unsigned char* block, char c) {
    const __m128i wanted = _mm_set1_epi8(c);
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        bits |= static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted))))
                << (16 * i);
    }
    return bits;
}
#else
std::uint64_t block_bits(const unsigned char* block, char c) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i)
        bits |= static_cast<std::uint64_t>(block[i] == static_cast<unsigned char>(c)) << i;
    return bits;
}
#endif

using scan::escaped_bits;
using scan::prefix_xor;

// Where the container at text[0] closes, 64 bytes at a time: bit masks
// tell the brackets inside strings from those outside, so a text of many
// short strings or escapes costs no more per byte than one long string.
std::size_t container_size(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t in_string = 0;  // all ones while a string is open at the block's start
    std::uint64_t escape_carry = 0;
    std::size_t depth = 0;
    unsigned char padded[64];
    for (std::size_t at = 0; at < size;) {
        const unsigned char* block = begin + at;
        if (size - at < 64) {
            std::memset(padded, ' ', sizeof padded);
            std::memcpy(padded, block, size - at);
            block = padded;
        }
        const std::uint64_t backslash = block_bits(block, '\\');
        std::uint64_t quotes = block_bits(block, '"');
        if (backslash != 0 || escape_carry != 0)
            quotes &= ~escaped_bits(backslash, escape_carry);
        const std::uint64_t strings = prefix_xor(quotes) ^ in_string;
        in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        const std::uint64_t open = (block_bits(block, '{') | block_bits(block, '[')) & ~strings;
        const std::uint64_t close = (block_bits(block, '}') | block_bits(block, ']')) & ~strings;
        const auto closes = close == 0 ? 0 : static_cast<std::size_t>(std::popcount(close));
        if ((open | close) == 0) {
            // Inside text: nothing opens or closes.
        } else if (closes < depth) {
            depth = depth + static_cast<std::size_t>(std::popcount(open)) - closes;
        } else {
            // The container may close in this block: its brackets in order.
            for (std::uint64_t brackets = open | close; brackets != 0; brackets &= brackets - 1) {
                const int i = std::countr_zero(brackets);
                if ((open >> i) & 1) {
                    ++depth;
                } else if (--depth == 0) {
                    return at + static_cast<std::size_t>(i) + 1;
                }
            }
        }
        at += 64;
        if (in_string == 0 || at >= size)
            continue;
        // A string running on past the block, likely a long text: its end is
        // found as a lone string's is, and the blocks go on after it.
        // string_size() looks from the second byte it is given: from the
        // block's first byte, or past it when a backslash ending the block
        // escapes it. An unclosed string runs to the end of the text.
        const std::size_t from = escape_carry != 0 ? at : at - 1;
        at = from + string_size(text.substr(from));
        in_string = 0;
        escape_carry = 0;
    }
    return size;
}

}  // namespace

std::size_t value_size(std::string_view text) {
    if (text.empty())
        return 0;
    const char first = text.front();
    if (first == '"')
        return string_size(text);
    if (first == '{' || first == '[')
        return container_size(text);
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
