#pragma once
// Read errors and the texts they carry. Every reader stops at its first error
// and reports it with one message; the JSON text reader adds where it stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnara::json {

class Value;

struct Error {
    std::string message;
    // Offset in the source text (bytes consumed when the reader stopped), when
    // the error came from reading text; the final message then ends with the
    // line and column.
    std::optional<std::uint32_t> offset;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// " at line L column C" for the given number of consumed bytes of `text`.
std::string position_suffix(std::string_view text, std::uint32_t consumed);

// Describes a value found where another was expected: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "map", "sequence".
std::string describe(const Value& v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

Error missing_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> keys);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// Quotes a text the way error messages show strings: within double quotes,
// with the quote, the backslash and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace velnara::json
