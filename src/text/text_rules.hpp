#pragma once
// How the domain measures user texts: lengths in Unicode code points (so a
// Chinese label counts its characters, not its bytes), and blankness as what
// is left after removing White_Space code points at both ends; and the ASCII
// lowering that names compared regardless of case (formats, executables) use.

#include <cstddef>
#include <string>
#include <string_view>

namespace velnara::text {

// Number of code points; a byte that is not part of valid UTF-8 counts as one.
std::size_t count_code_points(std::string_view text);

// `text` without the White_Space code points (all 25 of Unicode's) at both ends.
std::string_view trim_white_space(std::string_view text);

// Empty once trimmed.
bool is_blank(std::string_view text);

// `c` lowered when it is A-Z, and as it is otherwise.
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lowered and every other byte as it is.
std::string ascii_lower(std::string_view text);

// Equal once both are lowered as ascii_lower does.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace velnara::text
