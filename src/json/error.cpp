/*
 * Builds the message texts of read errors. The error makers at the end join fixed wording with a
 * key, a name or a ready description and leave the offset unset, since they see no source text.
 * Descriptions of found values come from `describe`, which relies on `quoted` for strings, and
 * lists of accepted names from `name_list`. Nothing here keeps state, so calls may come in any
 * order.
 */
#include "json/error.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

namespace velnara::json {

std::string position_suffix(std::string_view text, std::uint32_t consumed) {
    // Keeps the loop below inside the text; the cast loses nothing, as the size is then smaller
    // than a 32-bit value.
    if (consumed > text.size())
        consumed = static_cast<std::uint32_t>(text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where `char` is signed: bytes from 0x80 up would compare as
                // negative and be escaped, breaking UTF-8 text that should pass through unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10)
                        out += hex[(c >> 4) & 0xf];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Scalars show their value, while containers give only their kind, so a message does not grow with
// their contents.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Type::Null:
            return "null";
        case Type::Boolean:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::Number: {
            const Number& n = v.as_number();
            switch (n.kind) {
                case Number::Kind::UnsignedInt:
                    return "integer `" + std::to_string(n.u) + "`";
                case Number::Kind::SignedInt:
                    return "integer `" + std::to_string(n.i) + "`";
                case Number::Kind::Floating:
                    return "floating point `" + format_double(n.d) + "`";
            }
            return "number";
        }
        case Type::String:
            return "string " + quoted(v.as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

// Expects at least one name: an empty list would give "one of " with nothing after it, so
// `unknown_field` and `unknown_variant` handle that case before calling.
std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

Error missing_field(std::string_view key) {
    return Error{"missing field `" + std::string(key) + "`", {}};
}

Error unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    if (keys.empty())
        return Error{"unknown field `" + std::string(key) + "`, there are no fields", {}};
    return Error{"unknown field `" + std::string(key) + "`, expected " + name_list(keys), {}};
}

Error duplicate_field(std::string_view key) {
    return Error{"duplicate field `" + std::string(key) + "`", {}};
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(expected),
                 {}};
}

// `found` goes in as it stands, so the caller passes text already worded for a message, such as
// the result of `describe`.
Error invalid_type(std::string_view found, std::string_view expected) {
    return Error{"invalid type: " + std::string(found) + ", expected " + std::string(expected), {}};
}

Error invalid_value(std::string_view found, std::string_view expected) {
    return Error{"invalid value: " + std::string(found) + ", expected " + std::string(expected),
                 {}};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) {
        return Error{"unknown variant `" + std::string(name) + "`, there are no variants", {}};
    }
    return Error{"unknown variant `" + std::string(name) + "`, expected " + name_list(names), {}};
}

}  // namespace velnara::json
