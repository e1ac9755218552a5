#include "json/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velnara::json {
namespace {

// Length of the UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when
// it is not well-formed.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Parser {
  public:
    explicit Parser(std::string_view text)
        : text_(text),
          p_(reinterpret_cast<const unsigned char*>(text.data())),
          begin_(p_),
          end_(p_ + text.size()) {}

    Result<Value> run() {
        if (text_.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
            return std::unexpected(Error{"input too large", {}});
        }
        skip_ws();
        Value v;
        if (!parse_value(v, 0))
            return fail();
        skip_ws();
        if (p_ != end_) {
            error_ = "trailing characters";
            consumed_ = offset() + 1;
            return fail();
        }
        return v;
    }

  private:
    std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }

    std::unexpected<Error> fail() {
        return std::unexpected(Error{error_ + position_suffix(text_, consumed_), consumed_});
    }

    // An error at the byte under the cursor.
    bool error_here(const char* message) {
        error_ = message;
        consumed_ = offset() + (p_ < end_ ? 1 : 0);
        return false;
    }

    bool error_eof(const char* message) {
        error_ = message;
        consumed_ = static_cast<std::uint32_t>(text_.size());
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool parse_value(Value& out, int depth) {
        if (p_ == end_)
            return error_eof("EOF while parsing a value");
        const std::uint32_t start = offset();
        bool ok;
        switch (*p_) {
            case '{':
                ok = parse_object(out, depth + 1);
                break;
            case '[':
                ok = parse_array(out, depth + 1);
                break;
            case '"': {
                std::string s;
                ok = parse_string(s);
                if (ok)
                    out = Value(std::move(s));
                break;
            }
            case 't':
                ok = parse_literal("true") && (out = Value(true), true);
                break;
            case 'f':
                ok = parse_literal("false") && (out = Value(false), true);
                break;
            case 'n':
                ok = parse_literal("null") && (out = Value(nullptr), true);
                break;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    ok = parse_number(out);
                } else {
                    return error_here("expected value");
                }
        }
        if (ok)
            out.set_offsets(start, offset());
        return ok;
    }

    bool parse_literal(std::string_view word) {
        for (char c : word) {
            if (p_ == end_)
                return error_eof("EOF while parsing a value");
            if (*p_ != static_cast<unsigned char>(c))
                return error_here("expected ident");
            ++p_;
        }
        return true;
    }

    bool parse_number(Value& out) {
        const unsigned char* start = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_)
            return error_eof("EOF while parsing a value");
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                return error_here("invalid number");
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                const std::uint64_t d = *p_ - '0';
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            return error_here("invalid number");
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_)
                return error_eof("EOF while parsing a value");
            if (!(*p_ >= '0' && *p_ <= '9'))
                return error_here("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        bool negative_exponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                negative_exponent = *p_ == '-';
                ++p_;
            }
            if (p_ == end_)
                return error_eof("EOF while parsing a value");
            if (!(*p_ >= '0' && *p_ <= '9'))
                return error_here("invalid number");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (!is_float && !overflow) {
            if (!negative) {
                out = Value(Number::from_unsigned(magnitude));
                return true;
            }
            if (magnitude <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                out = Value(Number::from_signed(static_cast<std::int64_t>(0 - magnitude)));
                return true;
            }
        }
        double d = 0;
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        auto [ptr, ec] = std::from_chars(first, last, d);
        if (ec == std::errc::result_out_of_range) {
            if (!negative_exponent) {
                error_ = "number out of range";
                consumed_ = offset();
                return false;
            }
            d = negative ? -0.0 : 0.0;  // underflow reads as zero
        } else if (ec != std::errc() || ptr != last) {
            return error_here("invalid number");
        }
        out = Value(Number::from_double(d));
        return true;
    }

    bool parse_string(std::string& s) {
        ++p_;  // opening quote
        for (;;) {
            const unsigned char* run = p_;
            while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\' && *p_ < 0x80)
                ++p_;
            s.append(reinterpret_cast<const char*>(run), p_ - run);
            if (p_ == end_)
                return error_eof("EOF while parsing a string");
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!parse_escape(s))
                    return false;
                continue;
            }
            if (c < 0x20)
                return error_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            const std::size_t n = utf8_sequence(p_, end_);
            if (n == 0)
                return error_here("invalid unicode code point");
            s.append(reinterpret_cast<const char*>(p_), n);
            p_ += n;
        }
    }

    // Reads the four hex digits after "\u"; p_ is on the 'u'.
    bool read_hex4(std::uint32_t& cp) {
        ++p_;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_)
                return error_eof("EOF while parsing a string");
            const int d = hex_digit(*p_);
            if (d < 0)
                return error_here("invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            ++p_;
        }
        return true;
    }

    bool parse_escape(std::string& s) {
        ++p_;  // backslash
        if (p_ == end_)
            return error_eof("EOF while parsing a string");
        switch (*p_) {
            case '"':
                s += '"';
                break;
            case '\\':
                s += '\\';
                break;
            case '/':
                s += '/';
                break;
            case 'b':
                s += '\b';
                break;
            case 'f':
                s += '\f';
                break;
            case 'n':
                s += '\n';
                break;
            case 'r':
                s += '\r';
                break;
            case 't':
                s += '\t';
                break;
            case 'u': {
                std::uint32_t cp;
                if (!read_hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate pairs only with an immediately following \u low surrogate.
                    if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                        const unsigned char* save = p_;
                        ++p_;
                        std::uint32_t low;
                        if (!read_hex4(low))
                            return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            append_utf8(s, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                            return true;
                        }
                        p_ = save;  // the second escape is read on its own
                    }
                    append_utf8(s, 0xFFFD);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    append_utf8(s, 0xFFFD);
                } else {
                    append_utf8(s, cp);
                }
                return true;
            }
            default:
                return error_here("invalid escape");
        }
        ++p_;
        return true;
    }

    bool parse_array(Value& out, int depth) {
        if (depth > max_depth)
            return error_here("recursion limit exceeded");
        ++p_;
        const std::size_t base = elements_.size();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out = Value(Value::Array{});
            return true;
        }
        if (p_ == end_)
            return error_eof("EOF while parsing a list");
        for (;;) {
            // elements_ may grow while the value is parsed, so read into a local first.
            Value v;
            if (!parse_value(v, depth))
                return unwind_elements(base);
            elements_.push_back(std::move(v));
            skip_ws();
            if (p_ == end_)
                return unwind_elements(base), error_eof("EOF while parsing a list");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']')
                    return unwind_elements(base), error_here("trailing comma");
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return unwind_elements(base), error_here("expected `,` or `]`");
        }
        Value::Array items(std::make_move_iterator(elements_.begin() + base),
                           std::make_move_iterator(elements_.end()));
        elements_.resize(base);
        out = Value(std::move(items));
        return true;
    }

    bool unwind_elements(std::size_t base) {
        elements_.resize(base);
        return false;
    }

    bool unwind_members(std::size_t base) {
        members_.resize(base);
        return false;
    }

    bool parse_object(Value& out, int depth) {
        if (depth > max_depth)
            return error_here("recursion limit exceeded");
        ++p_;
        const std::size_t base = members_.size();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out = Value(Value::Object{});
            return true;
        }
        for (;;) {
            if (p_ == end_)
                return unwind_members(base), error_eof("EOF while parsing an object");
            if (*p_ != '"')
                return unwind_members(base), error_here("key must be a string");
            members_.emplace_back();
            if (!parse_string(members_.back().key))
                return unwind_members(base);
            members_.back().key_end = offset();
            skip_ws();
            if (p_ == end_)
                return unwind_members(base), error_eof("EOF while parsing an object");
            if (*p_ != ':')
                return unwind_members(base), error_here("expected `:`");
            ++p_;
            skip_ws();
            // members_ may grow while the value is parsed, so read into a local first.
            Value v;
            if (!parse_value(v, depth))
                return unwind_members(base);
            members_[members_.size() - 1].value = std::move(v);
            skip_ws();
            if (p_ == end_)
                return unwind_members(base), error_eof("EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == '}')
                    return unwind_members(base), error_here("trailing comma");
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            return unwind_members(base), error_here("expected `,` or `}`");
        }
        Value::Object items(std::make_move_iterator(members_.begin() + base),
                            std::make_move_iterator(members_.end()));
        members_.resize(base);
        out = Value(std::move(items));
        return true;
    }

    std::string_view text_;
    const unsigned char* p_;
    const unsigned char* begin_;
    const unsigned char* end_;
    std::string error_;
    std::uint32_t consumed_ = 0;
    // Scratch stacks shared by all nesting levels: each container's items
    // are gathered here and moved into an exactly sized vector at its end.
    std::vector<Value> elements_;
    std::vector<Member> members_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    return Parser(text).run();
}

Result<Value> parse_canonical(std::string_view text) {
    auto v = parse(text);
    if (v)
        v->canonicalize();
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t utf8_sequence_length(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return text.empty() ? 0 : utf8_sequence(p, p + text.size());
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

}  // namespace velnara::json
