#pragma once
// The strict JSON text reader: one value with JSON white space around it,
// valid UTF-8 only, at most 127 arrays and objects nested in one another.
// A \u escape that leaves a lone surrogate reads as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velnara::json {

inline constexpr int max_depth = 127;

// Members in text order, duplicates kept, offsets recorded. Errors carry the
// reader's own wording followed by " at line L column C".
[[nodiscard]] Result<Value> parse(std::string_view text);

// Checks `text` exactly as parse() reads it, with the same errors, building
// nothing: for readers that then take only a few values out of the text.
[[nodiscard]] Result<void> check(std::string_view text);

// Told of the text's structure while check() reads it, so that a reader can
// take a few values out in the same pass. `depth` is that of the enclosing
// array or object (1 for the outermost).
class CheckVisitor {
  public:
    virtual ~CheckVisitor() = default;
    // A member's key as written (quotes included), before its value is read.
    virtual void member(int depth, std::string_view quoted_key) = 0;
    // An element's index, before it is read.
    virtual void element(int depth, std::size_t index) = 0;
    // A member's or element's value as written, once read whole.
    virtual void value(int depth, std::string_view text) = 0;
};

// check() telling `visitor` of every member and element on the way; what it
// was told counts only when the check succeeds.
[[nodiscard]] Result<void> check(std::string_view text, CheckVisitor& visitor);

// The start of the string value `quoted` (quotes included): its text read up
// to a code point boundary at or past `min_bytes`, or all of it (`whole`),
// for readers that show only the beginning of a long text. What is read is
// checked as parse() checks it; the rest is not looked at. Nothing when the
// part read is not valid.
std::optional<std::string> string_prefix(std::string_view quoted, std::size_t min_bytes,
                                         bool& whole);

// parse() followed by canonicalize(): the parsed-value form of command arguments.
[[nodiscard]] Result<Value> parse_canonical(std::string_view text);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of the code point `cp` (a scalar value).
void append_utf8(std::string& out, std::uint32_t cp);

// Length of the well-formed UTF-8 sequence at the start of `text` (whose
// first byte is 0x80 or above), or 0 when it is not well-formed.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace velnara::json
