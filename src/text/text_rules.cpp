/*
 * Measures, trims and compares UTF-8 text without changing the input. Counting and trimming decode
 * code points with ICU's macros, and blankness is decided by the trim, while the ASCII functions
 * work byte by byte and leave other characters alone.
 */
#include "text/text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace velnara::text {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Invalid UTF-8 (c < 0) is never white space: it stops a trim.
bool white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::size_t count_code_points(std::string_view text) {
    const std::uint8_t* s = bytes_of(text);
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t count = 0;
    for (std::int32_t i = 0; i < length; ++count) {
        UChar32 c;
        // Advances i itself, by at least one byte even on invalid input, so the loop always ends.
        U8_NEXT(s, i, length, c);
    }
    return count;
}

// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view trim_white_space(std::string_view text) {
    const std::uint8_t* s = bytes_of(text);
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!white_space(c))
            break;
        begin = next;
    }
    std::int32_t end = length;
    // Stops at begin, so a text of nothing but white space, where begin has already reached
    // length, skips this loop and yields an empty view.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!white_space(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The equal sizes checked above keep b[i] in range.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace velnara::text
