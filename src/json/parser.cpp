#include "json/parser.hpp"

#include "json/check_visit.hpp"
#include "json/scan.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velnara::json {
namespace {

// Whether double arithmetic rounds once, to double (not through a wider type).
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool exact_double_arithmetic = true;
#else
constexpr bool exact_double_arithmetic = false;
#endif

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first byte at or after `p` that is 0x80 or above, or `end`.
const unsigned char* scan_ascii(const unsigned char* p, const unsigned char* end) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull)
            break;
        p += 8;
    }
    while (p < end && *p < 0x80)
        ++p;
    return p;
}

// The bytes of an eight-byte word (first byte lowest) that are no ASCII
// digit, as nonzero bytes; exact up to the first of them.
inline std::uint64_t non_digits(std::uint64_t word) {
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t zeros = 0x3030303030303030ULL;
    return ((word & high) ^ zeros) | (((word + 0x0606060606060606ULL) & high) ^ zeros);
}

// The value of eight ASCII digits in a word, the first byte lowest.
inline std::uint64_t eight_digits(std::uint64_t word) {
    word -= 0x3030303030303030ULL;
    word = word * 10 + (word >> 8);
    constexpr std::uint64_t mask = 0x000000FF000000FFULL;
    constexpr std::uint64_t mul1 = 0x000F424000000064ULL;  // 100 + (1000000 << 32)
    constexpr std::uint64_t mul2 = 0x0000271000000001ULL;  // 1 + (10000 << 32)
    return (((word & mask) * mul1) + (((word >> 16) & mask) * mul2)) >> 32;
}

constexpr std::uint64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// A block of many megabytes about to be filled whole is asked for in huge
// pages where the system hands them out on request: filling it then costs a
// page fault for each 2 MB instead of each 4 KB.
void prefer_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 4 * huge)
        return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (at + bytes) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Makes room in a container for `n` items in all.
template <class Items>
void reserve_items(Items& items, std::size_t n) {
    items.reserve(n);
    prefer_huge_pages(items.data() + items.size(),
                      (items.capacity() - items.size()) * sizeof(*items.data()));
}

// The items of open containers while a text is read, kept for the thread's
// next reading so that their memory is warm; a reader never runs inside another.
struct ItemStacks {
    std::vector<Value> values;
    std::vector<Member> members;
    // Empties the stacks (what a failed reading left too); memory beyond a
    // small size goes back to the heap.
    void reset() {
        constexpr std::size_t kept_bytes = 64 << 10;
        values.clear();
        members.clear();
        if (values.capacity() * sizeof(Value) > kept_bytes)
            std::vector<Value>().swap(values);
        if (members.capacity() * sizeof(Member) > kept_bytes)
            std::vector<Member>().swap(members);
    }
};
thread_local ItemStacks item_stacks;

// Writes the UTF-8 encoding of the scalar value `cp` at `out`; returns past it.
char* write_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Reads JSON text into a Value (Build) or only checks it (!Build), with the
// same rules and the same errors either way.
template <bool Build>
class Parser {
  public:
    explicit Parser(std::string_view text)
        : text_(text),
          p_(reinterpret_cast<const unsigned char*>(text.data())),
          begin_(p_),
          end_(p_ + text.size()) {
        stacks_.reset();
    }
    ~Parser() { stacks_.reset(); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The string at the start of the text into `out`; when read to its end,
    // nothing may follow it.
    bool parse_whole_string(Value& out) {
        std::string text;
        if (!parse_string(&text))
            return false;
        if (!stopped_early_ && p_ != end_)
            return false;
        out = Value(std::move(text));
        return true;
    }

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

    // Past the byte `c` at the cursor that ends a plain run of a string and
    // is neither its quote nor a backslash: a control byte is refused, UTF-8
    // text is stepped over.
    bool step_over_text(unsigned char c) {
        if (c < 0x20)
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        // Text in one script stays above 0x80 for long stretches.
        p_ = scan::skip_utf8(p_, end_);
        if (p_ < end_ && *p_ >= 0x80)
            return error_here("invalid unicode code point");
        return true;
    }

    // An error at the byte under the cursor.
    bool error_here(const char* message) {
        error_ = message;
        consumed_ = offset() + (p_ < end_ ? 1 : 0);
        return false;
    }

    // What follows an item of a container closed by `close`: a comma and
    // another item, the closing bracket (passed), or an error (set).
    enum class After : std::uint8_t { Item, Closed, Failed };
    After after_item(unsigned char close, const char* eof, const char* expected) {
        skip_ws();
        if (p_ == end_) {
            error_eof(eof);
            return After::Failed;
        }
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ < end_ && *p_ == close) {
                error_here("trailing comma");
                return After::Failed;
            }
            return After::Item;
        }
        if (*p_ == close) {
            ++p_;
            return After::Closed;
        }
        error_here(expected);
        return After::Failed;
    }

    bool error_eof(const char* message) {
        error_ = message;
        consumed_ = static_cast<std::uint32_t>(text_.size());
        return false;
    }

    void skip_ws() {
        // Most values follow their delimiter directly.
        if (p_<end_&& * p_> ' ')
            return;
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
                if constexpr (Build) {
                    ok = parse_string(&out.emplace_string());  // read straight into its place
                } else {
                    ok = parse_string(nullptr);
                }
                break;
            }
            case 't':
                ok = parse_literal("true") && (set(out, true), true);
                break;
            case 'f':
                ok = parse_literal("false") && (set(out, false), true);
                break;
            case 'n':
                ok = parse_literal("null") && (set(out, nullptr), true);
                break;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    ok = parse_number(out);
                } else {
                    return error_here("expected value");
                }
        }
        if (Build && ok)
            out.set_offsets(start, offset());
        return ok;
    }

    // A check constructs nothing.
    static void set(Value& out, bool b) {
        if constexpr (Build)
            out.emplace_bool(b);
    }
    static void set(Value& out, Number n) {
        if constexpr (Build)
            out.emplace_number(n);
    }
    static void set(Value& out, std::nullptr_t) {
        if constexpr (Build)
            out = Value(nullptr);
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
        std::ptrdiff_t digits = 1;  // in the integer part
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                return error_here("invalid number");
        } else if (*p_ >= '1' && *p_ <= '9') {
            // Nineteen digits cannot overflow; only longer numbers need the
            // check. A local cursor: the digits may not alias it.
            const unsigned char* p = p_;
            const unsigned char* unchecked_end = end_ - p > 19 ? p + 19 : end_;
            if constexpr (std::endian::native == std::endian::little) {
                // Eight bytes at a time while they fit the unchecked digits.
                while (end_ - p >= 8 && (p - p_) + 8 <= 19) {
                    std::uint64_t word;
                    std::memcpy(&word, p, 8);
                    const std::uint64_t others = non_digits(word);
                    if (others == 0) {
                        magnitude = magnitude * 100000000 + eight_digits(word);
                        p += 8;
                        continue;
                    }
                    // The digits before the first other byte, after zeros
                    // that make them eight.
                    const int n = std::countr_zero(others) / 8;
                    if (n > 0) {
                        const int shift = 8 * (8 - n);
                        word = (word << shift) | (0x3030303030303030ULL >> (64 - shift));
                        magnitude = magnitude * powers_of_ten[n] + eight_digits(word);
                        p += n;
                    }
                    break;
                }
            }
            while (p < unchecked_end && *p >= '0' && *p <= '9') {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
                ++p;
            }
            while (p < end_ && *p >= '0' && *p <= '9') {
                const std::uint64_t d = *p - '0';
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                magnitude = magnitude * 10 + d;
                ++p;
            }
            digits = p - p_;
            p_ = p;
        } else {
            return error_here("invalid number");
        }
        bool is_float = false;
        // Whether the digits fit one 64-bit integer, `mantissa`, and the
        // exponent is small enough to be read here.
        bool short_form = digits <= 19;
        std::uint64_t mantissa = magnitude;
        int exponent = 0;
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_)
                return error_eof("EOF while parsing a value");
            if (!(*p_ >= '0' && *p_ <= '9'))
                return error_here("invalid number");
            const unsigned char* fraction = p_;
            std::uint64_t with_fraction = mantissa;  // wraps when too long, and is then unused
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                with_fraction = with_fraction * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++p_;
            }
            if (digits + (p_ - fraction) > 19) {
                short_form = false;
            } else {
                mantissa = with_fraction;
                exponent = -static_cast<int>(p_ - fraction);
            }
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
            const unsigned char* written = p_;
            int value = 0;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                if (value < 1000)
                    value = value * 10 + (*p_ - '0');
                ++p_;
            }
            short_form = short_form && p_ - written <= 3;
            exponent += negative_exponent ? -value : value;
        }
        // Digits that make an integer of at most 53 bits, scaled by an exact
        // power of ten: one rounding, the same double a full reading gives.
        static constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (exact_double_arithmetic && is_float && short_form &&
            mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
            double d = static_cast<double>(mantissa);
            d = exponent < 0 ? d / exact_powers[-exponent] : d * exact_powers[exponent];
            set(out, Number::from_double(negative ? -d : d));
            return true;
        }
        if (!is_float && !overflow) {
            if (!negative) {
                set(out, Number::from_unsigned(magnitude));
                return true;
            }
            if (magnitude <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                set(out, Number::from_signed(static_cast<std::int64_t>(0 - magnitude)));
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
        set(out, Number::from_double(d));
        return true;
    }

    // Plain runs are found a vector at a time and appended whole; multi-byte
    // sequences are checked in place and travel with the run around them.
    // A whole string to build is read by read_string(); this reads one only
    // to check it, or the start of one (string_limit_).
    bool parse_string(std::string* s) {
        if constexpr (Build) {
            if (string_limit_ == no_limit)
                return read_string(*s);
        }
        ++p_;  // opening quote
        const unsigned char* run = p_;
        for (;;) {
            p_ = scan::scan_plain(p_, end_);
            if (Build && s->size() + static_cast<std::size_t>(p_ - run) >= string_limit_) {
                // Enough read for a caller that wants only the start; p_ is
                // on a code point boundary here.
                s->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
                stopped_early_ = true;
                return true;
            }
            if (p_ == end_)
                return error_eof("EOF while parsing a string");
            const unsigned char c = *p_;
            if (c == '"') {
                if (Build)
                    s->append(reinterpret_cast<const char*>(run), p_ - run);
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (Build)
                    s->append(reinterpret_cast<const char*>(run), p_ - run);
                std::uint32_t cp;
                if (!parse_escape(cp))
                    return false;
                put_utf8(s, cp);
                run = p_;
                continue;
            }
            if (!step_over_text(c))
                return false;
        }
    }

    // The string at the cursor into `s` (empty) whole: a string without
    // escapes is checked and then copied at once; one with escapes is decoded
    // straight into one block sized for it as written (escapes only ever read
    // shorter), so it is neither grown nor copied again.
    bool read_string(std::string& s) {
        ++p_;  // opening quote
        const unsigned char* run = p_;
        if (short_string(s))
            return true;
        for (;;) {
            p_ = scan::scan_plain(p_, end_);
            if (p_ == end_)
                return error_eof("EOF while parsing a string");
            const unsigned char c = *p_;
            if (c == '"') [[likely]] {
                const auto n = static_cast<std::size_t>(p_ - run);
                // The size is taken from here: the library may hand the op
                // the capacity it made instead.
                s.resize_and_overwrite(n, [run, n](char* buffer, std::size_t) {
                    std::memcpy(buffer, run, n);
                    return n;
                });
                ++p_;
                return true;
            }
            if (c == '\\')
                break;
            if (!step_over_text(c))
                return false;
        }
        const std::size_t written = static_cast<std::size_t>(string_end(p_) - run);
        bool ok = false;
        s.resize_and_overwrite(written, [&](char* buffer, std::size_t) {
            char* out = buffer;
            // The block may be written up to and with its terminator's place.
            char* const limit = buffer + written + 1;
            for (;;) {
                if (p_ == end_) {
                    error_eof("EOF while parsing a string");
                    break;
                }
                const unsigned char c = *p_;
                if (c == '"') {
                    out = copy_run(out, limit, run, p_);
                    ++p_;
                    ok = true;
                    break;
                }
                if (c == '\\') {
                    out = copy_run(out, limit, run, p_);
                    std::uint32_t cp;
                    if (!parse_escape(cp))
                        break;
                    out = write_utf8(out, cp);
                    run = p_;
                } else if (!step_over_text(c)) {
                    break;
                }
                p_ = scan::scan_plain(p_, end_);
            }
            return ok ? static_cast<std::size_t>(out - buffer) : 0;
        });
        return ok;
    }

    // Copies the text from `run` to `stop` to `out`, which may be written
    // up to `limit`; returns past the copy. The runs between escapes are
    // mostly short: one that fits a vector is moved with one, without a call.
    char* copy_run(char* out, const char* limit, const unsigned char* run,
                   const unsigned char* stop) const {
        const auto n = static_cast<std::size_t>(stop - run);
#if defined(__SSE2__)
        if (n <= 16 && end_ - run >= 16 && limit - out >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(run)));
            return out + n;
        }
#else
        (void)limit;
#endif
        std::memcpy(out, run, n);
        return out + n;
    }

    // A string that closes within the next 16 bytes with no escape or
    // control byte before its quote (most keys and short texts) is checked
    // and copied with one look at those bytes, one within 32 with two.
    // False, with the cursor left where it was, for any other string; a
    // multi-byte sequence that is not well-formed leaves it too, for the
    // full reading to report.
    bool short_string(std::string& s) {
#if defined(__SSE2__)
        if (end_ - p_ < 16)
            return false;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const auto quotes =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
        if (quotes == 0)
            return end_ - p_ >= 32 && string_of_32(s, v);
        const unsigned length = static_cast<unsigned>(__builtin_ctz(quotes));
        const unsigned before = (1u << length) - 1;
        // Bytes from 0x80 up, and those below 0x20 or a backslash.
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
        if (((stops & ~high) & before) != 0)
            return false;
        const unsigned char* close = p_ + length;
        if ((high & before) != 0 && !scan::plain_sequences(v, high & before, before) &&
            !sequences_before(close, high & before))
            return false;
        // All sixteen bytes loaded are stored, which a string of fifteen
        // may hold in place: one store, and no call to copy a few bytes.
        s.resize_and_overwrite(15, [v, length](char* buffer, std::size_t) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer), v);
            return static_cast<std::size_t>(length);
        });
        p_ = close + 1;
        return true;
#else
        (void)s;
        return false;
#endif
    }

    // Whether the bytes from 0x80 up of the string at the cursor, those of
    // `high` (bit i for the byte i past the cursor), are well-formed
    // sequences that end before its quote at `close`: one sequence at a
    // time, for what the vector check does not cover (E0, ED and four-byte
    // leads) and for text that is not UTF-8.
    bool sequences_before(const unsigned char* close, std::uint32_t high) const {
        for (std::uint32_t left = high; left != 0;) {
            // A run of multi-byte sequences, which ends before the quote.
            const unsigned char* after = scan::skip_utf8(p_ + __builtin_ctz(left), end_);
            if (after != close && *after >= 0x80)
                return false;
            left &= ~((std::uint32_t{1} << (after - p_)) - 1);
        }
        return true;
    }

#if defined(__SSE2__)
    // short_string() for a string of 16 to 31 bytes: `v` holds its first
    // 16, and at least 32 bytes are left from the cursor.
    bool string_of_32(std::string& s, __m128i v) {
        const auto mask = [](__m128i hit) {
            return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
        };
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 16));
        const std::uint32_t quotes = mask(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')));
        if (quotes == 0)
            return false;
        const unsigned length = 16 + static_cast<unsigned>(__builtin_ctz(quotes));
        const std::uint32_t before = (std::uint32_t{1} << length) - 1;
        // Bytes from 0x80 up, and those below 0x20 or a backslash.
        const std::uint32_t high = mask(v) | mask(w) << 16;
        const auto stop = [](__m128i x) {
            return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')),
                                _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
        };
        const std::uint32_t stops = mask(stop(v)) | mask(stop(w)) << 16;
        if (((stops & ~high) & before) != 0)
            return false;
        const unsigned char* close = p_ + length;
        if ((high & before) != 0 && !scan::plain_sequences(v, w, high & before, before) &&
            !sequences_before(close, high & before))
            return false;
        // Two stores that overlap, each of sixteen bytes of the string.
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(close - 16));
        s.resize_and_overwrite(length, [v, last, length](char* buffer, std::size_t) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + length - 16), last);
            return static_cast<std::size_t>(length);
        });
        p_ = close + 1;
        return true;
    }
#endif

    // The closing quote of the string that `p` is in (or `end_`): a
    // backslash takes the byte after it along.
    const unsigned char* string_end(const unsigned char* p) const {
        return scan::closing_quote(p, end_);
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

    static void put_utf8(std::string* s, std::uint32_t cp) {
        if constexpr (Build) {
            if (cp < 0x80)
                s->push_back(static_cast<char>(cp));
            else
                append_utf8(*s, cp);
        }
    }

    // Reads the escape at the cursor into the code point it stands for.
    bool parse_escape(std::uint32_t& cp) {
        ++p_;  // backslash
        if (p_ == end_)
            return error_eof("EOF while parsing a string");
        switch (*p_) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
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
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            return true;
                        }
                        p_ = save;  // the second escape is read on its own
                    }
                    cp = 0xFFFD;
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                return true;
            }
            default:
                return error_here("invalid escape");
        }
        ++p_;
        return true;
    }

    // An array that has grown this large is filled in place: its items
    // would otherwise be moved twice and the stack grow large. Smaller ones
    // wait on the stack. A container this large with items of at most
    // `dense_item_bytes` of text each on average is sized once for the rest
    // of its items, counted from the text.
    static constexpr std::size_t large_container = 1024;
    static constexpr std::size_t dense_item_bytes = 64;
    static constexpr std::size_t guessed_members = 64;

    // The number of items from the cursor to the end of the current container
    // (`close`), counted by its commas outside strings and nested containers;
    // an estimate on text that turns out malformed.
    std::size_t count_rest() const {
        return scan::count_items(p_, end_);
    }

    // Items wait on the reader's own stacks until their container closes and
    // are then moved into it at once: one block of the exact size for each
    // container, where growing it item by item would allocate and move again
    // at each doubling.
    template <class Items, class Item>
    void take_from(Items& items, std::vector<Item>& stack, std::size_t base, std::size_t extra) {
        const auto first =
            std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base));
        const auto last = std::make_move_iterator(stack.end());
        if (extra == 0)
            exact_room(items, stack.size() - base);
        else
            reserve_items(items, stack.size() - base + extra);
        items.insert(items.end(), first, last);
        stack.erase(first.base(), last.base());
    }

    void exact_room(Value::Array& items, std::size_t n) {
        pool_.reserve(items, n);
    }
    static void exact_room(Value::Object& members, std::size_t n) {
        members.reserve(n);
    }

    bool opens_container() const {
        return p_ < end_ && (*p_ == '[' || *p_ == '{');
    }

    bool parse_array(Value& out, int depth) {
        if (depth > max_depth)
            return error_here("recursion limit exceeded");
        const unsigned char* const opened = p_;
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            if constexpr (Build)
                out.emplace_array();
            return true;
        }
        if (p_ == end_)
            return error_eof("EOF while parsing a list");
        if constexpr (Build) {
            if (*p_ == '[')
                return parse_nested_arrays(out, depth, opened);
        }
        return array_items(out, depth, opened, item_shape(), false);
    }

    // Where the objects in an array stand: where the array does.
    std::size_t item_shape() const {
        return ((shape_ + 1) * 0x9E3779B1u >> 5) % shapes;
    }

    // The items of the array `out` opened at `opened`, from the cursor on to
    // its close. `resumed`: its first item has been read and waits on the
    // stack, the cursor past it.
    bool array_items(Value& out, int depth, [[maybe_unused]] const unsigned char* opened,
                     [[maybe_unused]] std::size_t item_shape, bool resumed) {
        [[maybe_unused]] const std::size_t base = values_.size() - (resumed ? 1 : 0);
        // Past this many items the container is sized for the rest and filled in place.
        [[maybe_unused]] Value::Array* direct = nullptr;
        for (;;) {
            if constexpr (Build) {
                shape_ = item_shape;
                if (resumed) {
                    resumed = false;
                } else if (direct != nullptr) {
                    // Reading an item grows only the stack, never `out`.
                    if (direct->size() == direct->capacity())
                        grow(*direct, opened);
                    if (!parse_value(direct->emplace_back(), depth))
                        return false;
                } else if (values_.size() == base && opens_container()) {
                    // A first item that is a container is read straight into
                    // an array of one, made before it: a container alone in
                    // an array (nested ones are often so) is then in place,
                    // and nested arrays lie in memory in the order they are
                    // read. When more items follow, it joins them on the stack.
                    Value::Array& items = out.emplace_array();
                    pool_.reserve(items, 1);
                    Value& first = items.emplace_back();
                    if (!parse_value(first, depth))
                        return false;
                    skip_ws();
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        return true;
                    }
                    values_.push_back(std::move(first));
                } else if (opens_container()) {
                    // Reading a container grows the stack: it is read into a local.
                    Value item;
                    if (!parse_value(item, depth))
                        return false;
                    values_.push_back(std::move(item));
                } else if (!parse_value(values_.emplace_back(), depth)) {
                    return false;
                }
                if (direct == nullptr && values_.size() - base >= large_container) {
                    direct = &out.emplace_array();
                    const std::size_t n = values_.size() - base;
                    // The cursor is past an item: one fewer are left than counted.
                    take_from(*direct, values_, base, dense(n, opened) ? count_rest() - 1 : n);
                }
            } else {
                if (!parse_value(out, depth))
                    return false;
            }
            const After next = after_item(']', "EOF while parsing a list", "expected `,` or `]`");
            if (next == After::Item)
                continue;
            if (next == After::Failed)
                return false;
            break;
        }
        if constexpr (Build) {
            if (direct == nullptr)
                take_from(out.emplace_array(), values_, base, 0);
            else if (direct->capacity() != direct->size())
                direct->shrink_to_fit();  // grown past its items
        }
        return true;
    }

    // An array opened at `opened` whose first item, at the cursor, is an
    // array: read as array_items reads it, but a run of arrays each the
    // first item of the one before is opened in one loop and closed in
    // another, without a call for each level. Each is made an array of one
    // before its item is read, as a first item that is a container always is.
    bool parse_nested_arrays(Value& out, int depth, const unsigned char* opened) {
        const int first_level = levels_used_;
        Value* value = &out;
        for (;;) {
            // `value` at depth `depth` is open, the cursor at its first item, a '['.
            const std::size_t shape = item_shape();
            shape_ = shape;
            Value& first = pool_.single(*value);
            levels_[levels_used_++] = {value, opened, shape};
            // As parse_value and parse_array read `first`.
            if (++depth > max_depth)
                return error_here("recursion limit exceeded");
            opened = p_;
            ++p_;
            skip_ws();
            if (p_ < end_ && *p_ == '[') {
                value = &first;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                first.emplace_array();
            } else if (p_ == end_) {
                return error_eof("EOF while parsing a list");
            } else if (!array_items(first, depth, opened, item_shape(), false)) {
                return false;
            }
            first.set_offsets(static_cast<std::uint32_t>(opened - begin_), offset());
            break;
        }
        // Closing them, the innermost first: an array with more items reads
        // the rest as array_items does.
        while (levels_used_ > first_level) {
            const Level level = levels_[--levels_used_];
            --depth;
            skip_ws();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
            } else {
                values_.push_back(std::move(level.value->as_array().front()));
                if (!array_items(*level.value, depth, level.opened, level.item_shape, true))
                    return false;
            }
            // The outermost is `out`, whose offsets its reader sets.
            if (levels_used_ > first_level)
                level.value->set_offsets(static_cast<std::uint32_t>(level.opened - begin_),
                                         offset());
        }
        return true;
    }

    bool parse_object(Value& out, int depth) {
        if (depth > max_depth)
            return error_here("recursion limit exceeded");
        [[maybe_unused]] const unsigned char* const opened = p_;
        [[maybe_unused]] const std::size_t shape = shape_;
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            if constexpr (Build)
                out.emplace_object();
            return true;
        }
        if constexpr (Build) {
            if (last_sizes_[shape][0] != 0)
                return fill_object(out.emplace_object(), depth, opened, shape);
        }
        // The first object in its place: its members wait on the stack.
        [[maybe_unused]] const std::size_t base = members_.size();
        [[maybe_unused]] Value::Object* direct = nullptr;
        for (;;) {
            if (p_ == end_)
                return error_eof("EOF while parsing an object");
            if (*p_ != '"')
                return error_here("key must be a string");
            [[maybe_unused]] Member* member = nullptr;
            [[maybe_unused]] std::size_t at = 0;
            if constexpr (Build) {
                if (direct != nullptr) {
                    if (direct->size() == direct->capacity())
                        grow(*direct, opened);
                    member = &direct->emplace_back();
                } else {
                    at = members_.size();
                    member = &members_.emplace_back();
                }
            }
            if (!parse_string(Build ? &member->key : nullptr))
                return false;
            if constexpr (Build)
                member->key_end = offset();
            skip_ws();
            if (p_ == end_)
                return error_eof("EOF while parsing an object");
            if (*p_ != ':')
                return error_here("expected `:`");
            ++p_;
            skip_ws();
            if constexpr (Build) {
                if (direct == nullptr && opens_container()) {
                    // Reading a container grows the stack: it is read into a
                    // local, and the member found again by its place.
                    shape_ = shape_of(member->key, depth);
                    Value item;
                    if (!parse_value(item, depth))
                        return false;
                    members_[at].value = std::move(item);
                } else {
                    if (opens_container())
                        shape_ = shape_of(member->key, depth);
                    if (!parse_value(member->value, depth))
                        return false;
                }
                if (direct == nullptr && members_.size() - base >= large_container) {
                    direct = &out.emplace_object();
                    const std::size_t n = members_.size() - base;
                    take_from(*direct, members_, base, dense(n, opened) ? count_rest() - 1 : n);
                }
            } else if (!parse_value(out, depth)) {
                return false;
            }
            const After next =
                after_item('}', "EOF while parsing an object", "expected `,` or `}`");
            if (next == After::Item)
                continue;
            if (next == After::Failed)
                return false;
            break;
        }
        if constexpr (Build) {
            if (direct == nullptr)
                take_from(out.emplace_object(), members_, base, 0);
            close_object(out.as_object(), shape);
        }
        return true;
    }

    // An object whose place in the document held objects before: its members
    // are read straight into it (which nothing else grows meanwhile), sized
    // for as many as the larger of the last two objects there had (at most
    // `guessed_members`, so that a large object before many small ones costs
    // them little). Objects of a kind repeat through a document, a few
    // members more or less.
    bool fill_object(Value::Object& members, int depth, const unsigned char* opened,
                     std::size_t shape) {
        members.reserve(std::max(last_sizes_[shape][0], last_sizes_[shape][1]));
        for (;;) {
            if (p_ == end_)
                return error_eof("EOF while parsing an object");
            if (*p_ != '"')
                return error_here("key must be a string");
            if (members.size() == members.capacity())
                grow(members, opened);
            Member& member = members.emplace_back();
            if (!parse_string(&member.key))
                return false;
            member.key_end = offset();
            skip_ws();
            if (p_ == end_)
                return error_eof("EOF while parsing an object");
            if (*p_ != ':')
                return error_here("expected `:`");
            ++p_;
            skip_ws();
            if (opens_container())
                shape_ = shape_of(member.key, depth);
            if (!parse_value(member.value, depth))
                return false;
            const After next =
                after_item('}', "EOF while parsing an object", "expected `,` or `}`");
            if (next == After::Item)
                continue;
            if (next == After::Failed)
                return false;
            break;
        }
        close_object(members, shape);
        return true;
    }

    // Notes an object's size for the next one in its place, and gives back
    // room it was sized for and did not use: every container holds exactly
    // its items.
    void close_object(Value::Object& members, std::size_t shape) {
        const std::size_t n = members.size();
        last_sizes_[shape][1] = last_sizes_[shape][0];
        last_sizes_[shape][0] = static_cast<std::uint16_t>(std::min(n, guessed_members));
        if (members.capacity() != n)
            members.shrink_to_fit();
    }

    // Whether the `n` items read since `opened` are small enough in the text
    // that counting the rest costs less than moving them as the container grows.
    bool dense(std::size_t n, const unsigned char* opened) const {
        return static_cast<std::size_t>(p_ - opened) <= n * dense_item_bytes;
    }

    // Where an object stands, for the guess of its size: the key it is the
    // value of (or none, for an item of an array) and its depth.
    static std::size_t shape_of(const std::string& key, int depth) {
        std::size_t h = key.size() * 0x9E3779B1u + static_cast<std::size_t>(depth) * 0x85EBCA6Bu;
        if (!key.empty())
            h += static_cast<unsigned char>(key.front()) * 31u +
                 static_cast<unsigned char>(key.back()) * 131u;
        return (h ^ (h >> 11) ^ (h >> 23)) % shapes;
    }

    // Makes room for more items in a container being filled in place. Once
    // it is large and its items are small, counting the rest from the text
    // costs less than moving them as it grows; items that take many bytes of
    // text each cost little to move and much to count.
    template <class Items>
    void grow(Items& items, const unsigned char* opened) {
        const std::size_t n = items.size();
        if (n >= large_container && dense(n, opened)) {
            reserve_items(items, n + count_rest());
        } else {
            reserve_items(items, n < 2 ? 4 : 2 * n);
        }
    }

    std::string_view text_;
    const unsigned char* p_;
    const unsigned char* begin_;
    const unsigned char* end_;
    std::string error_;
    std::uint32_t consumed_ = 0;

  public:
    // Set by string_prefix only.
    static constexpr std::size_t no_limit = static_cast<std::size_t>(-1);
    std::size_t string_limit_ = no_limit;
    bool stopped_early_ = false;

  private:
    // Items of the containers still open, innermost last.
    ItemStacks& stacks_ = item_stacks;
    std::vector<Value>& values_ = stacks_.values;
    std::vector<Member>& members_ = stacks_.members;
    // The sizes of the last two objects closed, by where they stood (shape_of).
    static constexpr std::size_t shapes = 64;
    std::uint16_t last_sizes_[shapes][2] = {};
    // Where the object about to be read stands.
    std::size_t shape_ = 0;
    // The blocks of the small arrays read.
    ArrayPool pool_;
    // The arrays parse_nested_arrays has opened and not closed yet, the
    // innermost last: each value, where it opened and where its objects stand.
    struct Level {
        Value* value;
        const unsigned char* opened;
        std::size_t item_shape;
    };
    Level levels_[max_depth + 1];
    int levels_used_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    return Parser<true>(text).run();
}

std::optional<std::string> string_prefix(std::string_view quoted, std::size_t min_bytes,
                                         bool& whole) {
    whole = false;
    if (quoted.empty() || quoted.front() != '"')
        return std::nullopt;
    Parser<true> parser(quoted);
    parser.string_limit_ = min_bytes;
    Value v;
    if (!parser.parse_whole_string(v))
        return std::nullopt;
    whole = !parser.stopped_early_;
    return std::move(v.as_string());
}

namespace {

struct NoVisitor {
    void member(int, std::string_view) {}
    void element(int, std::size_t) {}
    void value(int, std::string_view) {}
};

// Text the one-pass check refuses is read again for the error's wording and place.
Result<void> check_error(std::string_view text) {
    auto r = Parser<false>(text).run();
    if (!r)
        return std::unexpected(std::move(r.error()));
    return std::unexpected(Error{"invalid JSON" + position_suffix(text, 0), 0});
}

}  // namespace

Result<void> check(std::string_view text) {
    NoVisitor none;
    if (check_visiting(text, none))
        return {};
    return check_error(text);
}

Result<void> check(std::string_view text, CheckVisitor& visitor) {
    if (check_visiting(text, visitor))
        return {};
    return check_error(text);
}

Result<Value> parse_canonical(std::string_view text) {
    auto v = parse(text);
    if (v)
        v->canonicalize();
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    out.append(buf, write_utf8(buf, cp));
}

std::size_t utf8_sequence_length(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return text.empty() ? 0 : scan::utf8_sequence(p, p + text.size());
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        p = scan_ascii(p, end);
        while (p < end && *p >= 0x80) {
            const std::size_t n = scan::utf8_sequence(p, end);
            if (n == 0)
                return false;
            p += n;
        }
    }
    return true;
}

}  // namespace velnara::json
