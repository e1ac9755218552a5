// The history list's rows: built from a session, or read straight from its
// stored text in one pass without building the session.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "json/parser.hpp"
#include "json/raw_text.hpp"
#include "json/scan.hpp"
#include "json/writer.hpp"
#include "services/history/history_store.hpp"
#include "services/history/markdown_export.hpp"

namespace velnara::history {
namespace {

using Byte = unsigned char;

constexpr std::size_t preview_length = 90;

// Above U+3000 no character is White_Space (the tests hold ICU to this), so
// the Chinese, Japanese and emoji of most previews need no table look-up.
constexpr UChar32 last_white_space = 0x3000;

bool is_white_space(UChar32 c) {
    if (c >= 0 && c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return c > 0 && c <= last_white_space && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Runs of White_Space become one space, both ends are trimmed, and the first
// `preview_length` code points are kept; fed one code point at a time, so a
// long text is read only as far as the preview reaches.
class Collapser {
  public:
    bool full() const { return count_ == preview_length; }

    [[gnu::always_inline]] void ascii(Byte c) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            pending_space_ = size_ != 0;
            return;
        }
        if (!space_first())
            return;
        escaped_ = escaped_ || c < 0x20 || c == '"' || c == '\\';
        out_[size_++] = static_cast<char>(c);
        ++count_;
    }

    // Printable ASCII where the only white space is the space, up to `to`
    // (`end` bounds what may be read past it); returns where it stopped
    // (`to`, or where the preview filled). What lies between two runs of
    // spaces is copied as it stands: its single spaces are kept.
    const Byte* printable(const Byte* p, const Byte* to, const Byte* end) {
        while (p < to && count_ < preview_length) {
            if (*p == ' ') {
                pending_space_ = size_ != 0;
                ++p;
                continue;
            }
            if (!space_first())
                return p;
            const Byte* stop = spaces(p, to, end);
            const std::size_t n =
                std::min(static_cast<std::size_t>(stop - p), preview_length - count_);
            std::memcpy(out_.data() + size_, p, n);
            size_ += n;
            count_ += n;
            p += n;
        }
        return p;
    }

    // A code point and its bytes as they stand in the text.
    void code_point(UChar32 c, const char* bytes, std::size_t size) {
        if (is_white_space(c)) {
            pending_space_ = size_ != 0;
            return;
        }
        if (!space_first())
            return;
        for (std::size_t i = 0; i < size; ++i)
            out_[size_ + i] = bytes[i];
        size_ += size;
        ++count_;
    }

    // The first space in [p, to) that another space follows or that is the
    // last byte before `to`; `to` when there is none.
    static const Byte* spaces(const Byte* p, const Byte* to, const Byte* end) {
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(' ');
        while (end - p >= 17 && p < to) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(here, space), _mm_cmpeq_epi8(next, space))));
            const std::size_t left = static_cast<std::size_t>(to - p);
            if (left <= 16) {
                // Only the bytes before `to` count, and a space just before it.
                const unsigned before = (1u << (left - 1)) - 1;
                if ((mask & before) != 0)
                    return p + __builtin_ctz(mask & before);
                return p[left - 1] == ' ' ? to - 1 : to;
            }
            if (mask != 0)
                return p + __builtin_ctz(mask);
            p += 16;
        }
#endif
        for (; p < to; ++p)
            if (*p == ' ' && (p + 1 == to || p[1] == ' '))
                return p;
        return to;
    }

    // A three-byte code point from U+4000 up (never white space), its bytes
    // already checked and a fourth readable after them.
    void wide(const Byte* bytes) {
        if (!space_first())
            return;
        std::memcpy(out_.data() + size_, bytes, 4);
        size_ += 3;
        ++count_;
    }

    void code_point(std::uint32_t c) {
        if (c < 0x80) {
            ascii(static_cast<Byte>(c));
            return;
        }
        std::string bytes;
        json::append_utf8(bytes, c);
        code_point(static_cast<UChar32>(c), bytes.data(), bytes.size());
    }

    std::string_view text() const {
        return {out_.data(), size_};
    }
    // Whether the text holds a byte the JSON writer escapes (a quote, a
    // backslash or a control byte); its UTF-8 is always well-formed.
    bool needs_escapes() const {
        return escaped_;
    }
    std::string take() const {
        return std::string(text());
    }

  private:
    // The space a run of white space left before the next code point; false
    // when that space filled the preview.
    [[gnu::always_inline]] bool space_first() {
        if (pending_space_) {
            out_[size_++] = ' ';
            pending_space_ = false;
            if (++count_ == preview_length)
                return false;
        }
        return true;
    }

    // Code points of up to four bytes (a byte that is not UTF-8 counts as
    // one), and room for wide() to copy a fourth byte past the last.
    std::array<char, preview_length * 4 + 4> out_;
    std::size_t size_ = 0;
    std::size_t count_ = 0;
    bool pending_space_ = false;
    bool escaped_ = false;
};

std::string collapse_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    Collapser collapser;
    for (std::int32_t i = 0; i < length && !collapser.full();) {
        if (s[i] < 0x80) {
            collapser.ascii(s[i++]);
            continue;
        }
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        collapser.code_point(c, text.data() + start, static_cast<std::size_t>(i - start));
    }
    return collapser.take();
}

// ---- reading a stored text ----
//
// Pointers run over the payload; null means the text is not in the form the
// writer gives it, and the row is then read from the whole session instead.

const Byte* skip_ws(const Byte* p, const Byte* end) {
    if (p != end && *p > 0x20)
        return p;  // the writer puts no white space between tokens
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    return p;
}

std::string_view view(const Byte* from, const Byte* to) {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

// Whether `key` is `word`, compared at its known length.
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view key, const char (&word)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

// Two short texts (keys) compared, eight bytes at a time where they are
// that long, without a library call.
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const std::size_t n = a.size();
    if (n >= 8) {
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y)
                return false;
        }
        std::memcpy(&x, a.data() + n - 8, 8);  // the last eight, overlapping
        std::memcpy(&y, b.data() + n - 8, 8);
        return x == y;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// A key's length and first two bytes in one number.
constexpr std::uint32_t signature(std::string_view key) {
    const auto byte = [&](std::size_t i) {
        return i < key.size() ? static_cast<std::uint32_t>(static_cast<Byte>(key[i])) : 0u;
    };
    return static_cast<std::uint32_t>(key.size() & 0xFFFF) << 16 | byte(0) << 8 | byte(1);
}

// `p` on a key's opening quote: past its closing quote. Keys the writer
// gives hold no escapes; one that does is left to the whole reading.
const Byte* key_end(const Byte* p, const Byte* end) {
    p = json::scan::scan_quote_or_backslash(p + 1, end);
    if (p < end && *p == '"')
        return p + 1;
    return nullptr;
}

// `p` on a string's opening quote: past its closing quote. Only the quotes
// and backslashes are looked at.
const Byte* string_end(const Byte* p, const Byte* end) {
    ++p;
    // Most strings are short (keys, ids, names) and end within a few vectors,
    // searched in line; a long text is searched for its quotes alone.
    const Byte* limit = end - p > 64 ? p + 64 : end;
    while (p < limit) {
        p = json::scan::scan_quote_or_backslash(p, limit);
        if (p == limit)
            break;
        if (*p == '"')
            return p + 1;
        if (end - p < 2)
            return nullptr;
        p += 2;  // the escaped byte
    }
    for (const Byte* from = p;;) {
        const void* hit =
            from < end ? std::memchr(from, '"', static_cast<std::size_t>(end - from)) : nullptr;
        if (hit == nullptr)
            return nullptr;
        const Byte* quote = static_cast<const Byte*>(hit);
        // A quote after an odd run of backslashes is escaped.
        const Byte* b = quote;
        while (b > from && b[-1] == '\\')
            --b;
        if ((quote - b) % 2 == 0)
            return quote + 1;
        from = quote + 1;
    }
}

// `p` on a value's first byte: past the value, stepped over by its structure
// alone.
const Byte* value_end(const Byte* p, const Byte* end) {
    if (p == end)
        return nullptr;
    if (*p == '"')
        return string_end(p, end);
    if (*p == '{' || *p == '[') {
        // A container that runs to the end of the text is cut short: the
        // object around it still has to close.
        const std::size_t size = json::raw::value_size(view(p, end));
        return size < static_cast<std::size_t>(end - p) ? p + size : nullptr;
    }
    // A number or a literal: up to the byte that ends it.
    static constexpr auto ends = [] {
        std::array<bool, 256> e{};
        for (Byte c : {',', '}', ']', ' ', '\n', '\r', '\t'})
            e[c] = true;
        return e;
    }();
    const Byte* q = p;
    while (q < end && !ends[*q])
        ++q;
    return q == p ? nullptr : q;
}

// Walks the members of the object at `p` (on its opening brace), calling
// f(key, value_start) for each; f returns past the value or null. Returns
// past the closing brace, or null.
template <class F>
const Byte* walk_object(const Byte* p, const Byte* end, F&& f) {
    if (p == end || *p != '{')
        return nullptr;
    p = skip_ws(p + 1, end);
    if (p < end && *p == '}')
        return p + 1;
    for (;;) {
        if (p == end || *p != '"')
            return nullptr;
        const Byte* key = p;
        p = key_end(p, end);
        if (p == nullptr)
            return nullptr;
        const std::string_view name = view(key + 1, p - 1);
        p = skip_ws(p, end);
        if (p == end || *p != ':')
            return nullptr;
        p = skip_ws(p + 1, end);
        if (p == end)
            return nullptr;
        p = f(name, p);
        if (p == nullptr)
            return nullptr;
        p = skip_ws(p, end);
        if (p == end)
            return nullptr;
        if (*p == '}')
            return p + 1;
        if (*p != ',')
            return nullptr;
        p = skip_ws(p + 1, end);
    }
}

// The same for an array: f(element_start) returns past the element or null.
template <class F>
const Byte* walk_array(const Byte* p, const Byte* end, F&& f) {
    if (p == end || *p != '[')
        return nullptr;
    p = skip_ws(p + 1, end);
    if (p < end && *p == ']')
        return p + 1;
    for (;;) {
        if (p == end)
            return nullptr;
        p = f(p);
        if (p == nullptr)
            return nullptr;
        p = skip_ws(p, end);
        if (p == end)
            return nullptr;
        if (*p == ']')
            return p + 1;
        if (*p != ',')
            return nullptr;
        p = skip_ws(p + 1, end);
    }
}

// The text of a string value without escapes, checked as the reader checks
// it (no control bytes, well-formed UTF-8); nothing otherwise.
std::optional<std::string_view> plain_string(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::nullopt;
    const auto* p = reinterpret_cast<const Byte*>(value.data()) + 1;
    const Byte* end = p + value.size() - 2;
    while (p < end) {
        p = json::scan::scan_plain(p, end);
        if (p == end)
            break;
        if (*p < 0x80)
            return std::nullopt;  // a quote, a backslash or a control byte
        const std::size_t n = json::scan::utf8_sequence(p, end);
        if (n == 0)
            return std::nullopt;
        p += n;
    }
    return value.substr(1, value.size() - 2);
}

// A text read from the payload: a view of it when it stands there without
// escapes (and so is written back unchanged), else the text the reader read.
struct ReadText {
    std::string_view plain;
    std::optional<std::string> owned;

    std::string take() && { return owned ? std::move(*owned) : std::string(plain); }
    // As the JSON writer writes it.
    void append_json(std::string& out) const {
        if (owned) {
            json::append_escaped(out, *owned);
            return;
        }
        out += '"';
        out += plain;
        out += '"';
    }
};

// A string value's text: plain ones directly, others by the reader.
std::optional<ReadText> string_text(std::string_view value) {
    if (auto plain = plain_string(value))
        return ReadText{*plain, std::nullopt};
    auto read = json::read_text<std::string>(value);
    if (!read)
        return std::nullopt;
    return ReadText{{}, std::move(*read)};
}

// The 36-character lower-case form the writer gives, alone.
std::optional<json::Uuid> canonical_uuid(std::string_view text) {
    // Each digit's value, or 16 for a byte that is no lower-case hex digit.
    static constexpr auto digit = [] {
        std::array<std::uint8_t, 256> d{};
        d.fill(16);
        for (int c = 0; c < 10; ++c)
            d['0' + c] = static_cast<std::uint8_t>(c);
        for (int c = 0; c < 6; ++c)
            d['a' + c] = static_cast<std::uint8_t>(10 + c);
        return d;
    }();
    // Where each byte's two digits stand in the hyphenated form.
    static constexpr std::array<std::uint8_t, 16> at = {0,  2,  4,  6,  9,  11, 14, 16,
                                                        19, 21, 24, 26, 28, 30, 32, 34};
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
        text[23] == '-') {
        std::array<std::uint8_t, 16> bytes;
        unsigned bad = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            const unsigned hi = digit[static_cast<Byte>(text[at[i]])];
            const unsigned lo = digit[static_cast<Byte>(text[at[i] + 1u])];
            bad |= (hi | lo) & 16u;
            bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        if (bad == 0)
            return json::Uuid(bytes);
    }
    return std::nullopt;
}

// Whether `text` is that form, without reading the id's value: sixteen
// bytes at a time where the processor has the instructions.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36)
        return false;
#if defined(__SSE2__)
    // Three overlapping pieces: bytes 0-15, 16-31 and 20-35, each with the
    // places of its hyphens (8 and 13; 18 and 23; 23).
    const auto piece = [&](std::size_t at, unsigned hyphens) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const auto at_least = [&](char c) {
            return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(c)), x);
        };
        const auto at_most = [&](char c) {
            return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(c)), x);
        };
        const __m128i hex = _mm_or_si128(_mm_and_si128(at_least('0'), at_most('9')),
                                         _mm_and_si128(at_least('a'), at_most('f')));
        const auto hex_mask = static_cast<unsigned>(_mm_movemask_epi8(hex));
        const auto hyphen_mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('-'))));
        return ((hex_mask & ~hyphens) | (hyphen_mask & hyphens)) == 0xFFFFu;
    };
    return piece(0, 1u << 8 | 1u << 13) && piece(16, 1u << 2 | 1u << 7) && piece(20, 1u << 3);
#else
    return canonical_uuid(text).has_value();
#endif
}

// The writer's form as above; other forms by the reader.
std::optional<json::Uuid> uuid(std::string_view text) {
    if (auto quick = canonical_uuid(text))
        return quick;
    auto parsed = json::Uuid::parse(text);
    return parsed ? std::optional(*parsed) : std::nullopt;
}

std::optional<std::int64_t> integer(std::string_view value) {
    // Up to 18 digits cannot overflow; anything longer, or a number in
    // another form, is left to the reader.
    std::size_t i = !value.empty() && value.front() == '-' ? 1 : 0;
    const std::size_t digits = value.size() - i;
    if (digits == 0 || digits > 18 || (value[i] == '0' && digits > 1)) {
        auto read = json::read_text<std::int64_t>(value);
        return read ? std::optional(*read) : std::nullopt;
    }
    std::int64_t n = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return std::nullopt;
        n = n * 10 + (value[i] - '0');
    }
    return value.front() == '-' ? -n : n;
}

// `p` at a \u escape's four digits: the code unit, or nothing.
std::optional<std::uint32_t> hex4(const Byte* p, const Byte* end) {
    if (end - p < 4)
        return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const Byte c = p[i];
        unit <<= 4;
        if (c >= '0' && c <= '9')
            unit |= c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            unit |= (c | 0x20) - 'a' + 10;
        else
            return std::nullopt;
    }
    return unit;
}

enum class Fed { Ended, Full, Invalid };

// Feeds the text of the string at `p` (on its opening quote) to the preview,
// escapes resolved as the reader resolves them, until the preview is full or
// the string ends. What is read is checked as the reader checks it.
Fed feed_string(const Byte* p, const Byte* end, Collapser& preview) {
    ++p;
    while (!preview.full()) {
        if (p == end)
            return Fed::Invalid;
        const Byte c = *p;
        if (c == '"')
            return Fed::Ended;
        if (c >= 0x80) {
            // Most of Chinese and Japanese: lead bytes E4 to EC and EE to EF
            // take any two continuation bytes, and stand for U+4000 and up.
            if (((c >= 0xE4 && c <= 0xEC) || c >= 0xEE) && c <= 0xEF && end - p >= 4 &&
                (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
                preview.wide(p);
                p += 3;
                continue;
            }
            const std::size_t n = json::scan::utf8_sequence(p, end);
            if (n == 0)
                return Fed::Invalid;
            UChar32 cp;
            std::int32_t i = 0;
            U8_NEXT_UNSAFE(p, i, cp);
            preview.code_point(cp, reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        if (c < 0x20)
            return Fed::Invalid;
        if (c != '\\') {
            // A run of plain ASCII, where the only white space is the space.
            p = preview.printable(p, json::scan::scan_plain(p, end), end);
            continue;
        }
        if (end - p < 2)
            return Fed::Invalid;
        switch (p[1]) {
            case '"':
            case '\\':
            case '/':
                preview.ascii(p[1]);
                break;
            case 'b':
                preview.ascii('\b');
                break;
            case 'f':
                preview.ascii('\f');
                break;
            case 'n':
                preview.ascii('\n');
                break;
            case 'r':
                preview.ascii('\r');
                break;
            case 't':
                preview.ascii('\t');
                break;
            case 'u': {
                auto unit = hex4(p + 2, end);
                if (!unit)
                    return Fed::Invalid;
                p += 6;
                std::uint32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate pairs only with a \u low surrogate right after it.
                    std::optional<std::uint32_t> low;
                    if (end - p >= 2 && p[0] == '\\' && p[1] == 'u') {
                        low = hex4(p + 2, end);
                        if (!low)
                            return Fed::Invalid;
                    }
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        p += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                preview.code_point(cp);
                continue;
            }
            default:
                return Fed::Invalid;
        }
        p += 2;
    }
    return Fed::Full;
}

// What the row needs of one message, as it stands in the text.
// Reused from message to message: only the first `text_count` texts count.
struct MessageText {
    std::string_view role;
    std::string_view hidden;
    std::string_view display;
    bool has_content;
    // The text parts' strings in order; image parts give none.
    static constexpr std::size_t max_texts = 8;
    std::size_t text_count;
    // Left unset past text_count: kept as bare pointers so that a fresh
    // message costs no clearing of them.
    const char* text_data[max_texts];
    std::size_t text_size[max_texts];

    std::string_view text(std::size_t i) const { return {text_data[i], text_size[i]}; }

    void clear() {
        role = hidden = display = {};
        has_content = false;
        text_count = 0;
    }
};

// `p` on `text`'s first byte when the bytes there are `text`: past them;
// else null. The writer's own form is read by its bytes first: its keys in
// its order and no white space, each value stepped over as the general
// reading would step over it; anything else is left to that reading.
template <std::size_t N>
[[gnu::always_inline]] inline const Byte* literal(const Byte* p, const Byte* end,
                                                  const char (&text)[N]) {
    if (p == nullptr || static_cast<std::size_t>(end - p) < N - 1 ||
        std::memcmp(p, text, N - 1) != 0)
        return nullptr;
    return p + (N - 1);
}

// Past the value at `p`, or null; null when `p` is.
inline const Byte* value_end_or_null(const Byte* p, const Byte* end) {
    return p == nullptr ? nullptr : value_end(p, end);
}

// One part of a content array at `p`: a text part's string noted, an image
// part stepped over. Null when it is neither in the writer's form.
const Byte* read_part(const Byte* part, const Byte* end, MessageText& message) {
    std::string_view type;
    std::string_view text;
    const Byte* after = walk_object(part, end, [&](std::string_view key, const Byte* v) {
        const Byte* value_after = value_end(v, end);
        if (value_after == nullptr)
            return value_after;
        if (is(key, "type") && type.empty())
            type = view(v, value_after);
        else if (is(key, "text") && text.empty() && *v == '"')
            text = view(v, value_after);
        return value_after;
    });
    if (after == nullptr)
        return nullptr;
    if (is(type, "\"text\"")) {
        if (text.empty() || message.text_count == MessageText::max_texts)
            return nullptr;
        message.text_data[message.text_count] = text.data();
        message.text_size[message.text_count++] = text.size();
    } else if (!is(type, "\"image_url\"")) {
        return nullptr;
    }
    return after;
}

// The same for `{"type":"text","text":"…"}` as the writer gives it.
const Byte* read_part_quickly(const Byte* part, const Byte* end, MessageText& message) {
    const Byte* text = literal(part, end, "{\"type\":\"text\",\"text\":");
    if (text == nullptr || text == end || *text != '"' ||
        message.text_count == MessageText::max_texts)
        return read_part(part, end, message);
    const Byte* after = literal(value_end(text, end), end, "}");
    if (after == nullptr)
        return read_part(part, end, message);
    message.text_data[message.text_count] = reinterpret_cast<const char*>(text);
    message.text_size[message.text_count++] = static_cast<std::size_t>(after - 1 - text);
    return after;
}

// The content array at `p`: its text parts' strings noted, the rest stepped
// over. Null when a part is not a text or image part in the writer's form.
const Byte* read_content(const Byte* p, const Byte* end, MessageText& message) {
    return walk_array(p, end, [&](const Byte* part) -> const Byte* {
        return read_part_quickly(part, end, message);
    });
}

const Byte* read_message(const Byte* p, const Byte* end, MessageText& message) {
    return walk_object(p, end, [&](std::string_view key, const Byte* v) -> const Byte* {
        if (is(key, "content") && !message.has_content) {
            message.has_content = true;
            return read_content(v, end, message);
        }
        const Byte* after = value_end(v, end);
        if (after == nullptr)
            return nullptr;
        if (is(key, "role") && message.role.empty())
            message.role = view(v, after);
        else if (is(key, "hidden") && message.hidden.empty())
            message.hidden = view(v, after);
        else if (is(key, "displayContent") && message.display.empty())
            message.display = view(v, after);
        return after;
    });
}

// The same for a message as the writer gives it: `{"id":…,"role":…,
// "content":[…],"displayContent":…,"hidden":…,"modelName":…,"createdAtMs":…}`.
const Byte* read_message_quickly(const Byte* p, const Byte* end, MessageText& message) {
    const Byte* role =
        literal(value_end_or_null(literal(p, end, "{\"id\":"), end), end, ",\"role\":");
    const Byte* role_after = value_end_or_null(role, end);
    const Byte* content = literal(role_after, end, ",\"content\":");
    if (content != nullptr) {
        message.has_content = true;
        const Byte* display =
            literal(read_content(content, end, message), end, ",\"displayContent\":");
        const Byte* display_after = value_end_or_null(display, end);
        const Byte* hidden = literal(display_after, end, ",\"hidden\":");
        const Byte* hidden_after = value_end_or_null(hidden, end);
        const Byte* after = literal(
            value_end_or_null(
                literal(value_end_or_null(literal(hidden_after, end, ",\"modelName\":"), end), end,
                        ",\"createdAtMs\":"),
                end),
            end, "}");
        if (after != nullptr) {
            message.role = view(role, role_after);
            message.display = view(display, display_after);
            message.hidden = view(hidden, hidden_after);
            return after;
        }
    }
    message.clear();
    return read_message(p, end, message);
}

// The message's preview into `preview`; false when a text it reads is not valid.
bool message_preview(const MessageText& message, Collapser& preview) {
    auto feed = [&](std::string_view text) {
        const auto* p = reinterpret_cast<const Byte*>(text.data());
        return text.front() == '"' && feed_string(p, p + text.size(), preview) != Fed::Invalid;
    };
    if (!message.display.empty() && !is(message.display, "null")) {
        return feed(message.display);
    }
    if (!message.has_content)
        return false;
    for (std::size_t i = 0; i < message.text_count && !preview.full(); ++i) {
        if (i > 0)
            preview.ascii('\n');  // the parts' texts are joined with a line feed
        if (!feed(message.text(i)))
            return false;
    }
    return true;
}

enum class Role { System, User, Assistant, Unknown };

Role role_of(std::string_view text) {
    if (is(text, "\"user\""))
        return Role::User;
    if (is(text, "\"assistant\""))
        return Role::Assistant;
    if (is(text, "\"system\""))
        return Role::System;
    return Role::Unknown;
}

std::optional<std::optional<ReadText>> source_application_name(std::string_view text) {
    if (text.empty() || is(text, "null"))
        return std::optional<ReadText>();
    if (text.find('\\') == std::string_view::npos) {
        // Each member once, each a string or null.
        std::string_view members[3];  // executable, displayName, windowTitle
        constexpr std::string_view keys[3] = {"executable", "displayName", "windowTitle"};
        const auto* p = reinterpret_cast<const Byte*>(text.data());
        const Byte* end = p + text.size();
        const Byte* after = walk_object(p, end, [&](std::string_view key, const Byte* v) {
            const Byte* value_after = value_end(v, end);
            for (std::size_t i = 0; i < 3; ++i) {
                if (same(key, keys[i])) {
                    if (!members[i].empty() || value_after == nullptr)
                        return static_cast<const Byte*>(nullptr);
                    members[i] = view(v, value_after);
                    return value_after;
                }
            }
            return static_cast<const Byte*>(nullptr);
        });
        if (after == end) {
            bool plain = true;
            for (std::string_view m : members)
                plain = plain && (m.empty() || is(m, "null") || plain_string(m));
            if (plain) {
                for (std::string_view m : {members[1], members[0]})
                    if (!m.empty() && !is(m, "null"))
                        return std::optional<ReadText>(ReadText{*plain_string(m), std::nullopt});
                return std::optional<ReadText>();
            }
        }
    }
    auto app = json::read_text<std::optional<domain::SourceApplication>>(text);
    if (!app)
        return std::nullopt;
    if (*app) {
        if ((*app)->display_name)
            return std::optional<ReadText>(ReadText{{}, std::move((*app)->display_name)});
        if ((*app)->executable)
            return std::optional<ReadText>(ReadText{{}, std::move((*app)->executable)});
    }
    return std::optional<ReadText>();
}

// ---- the last members, read backwards ----

bool is_ws(Byte c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

const Byte* rskip_ws(const Byte* begin, const Byte* q) {
    while (q > begin && is_ws(q[-1]))
        --q;
    return q;
}

// `q` one past a string's closing quote: its opening quote, or null. Inside
// a string every quote follows an odd run of backslashes; the opening one
// follows none.
const Byte* string_start(const Byte* begin, const Byte* q) {
    if (q == begin || q[-1] != '"')
        return nullptr;
    const Byte* p = q - 1;
    for (;;) {
        const void* hit = ::memrchr(begin, '"', static_cast<std::size_t>(p - begin));
        if (hit == nullptr)
            return nullptr;
        const Byte* quote = static_cast<const Byte*>(hit);
        const Byte* b = quote;
        while (b > begin && b[-1] == '\\')
            --b;
        if ((quote - b) % 2 == 0)
            return quote;
        p = quote;
    }
}

// `q` one past a value: its first byte, or null.
const Byte* value_start(const Byte* begin, const Byte* q) {
    if (q == begin)
        return nullptr;
    const Byte last = q[-1];
    if (last == '"')
        return string_start(begin, q);
    if (last == '}' || last == ']') {
        std::size_t depth = 0;
        for (const Byte* p = q; p > begin;) {
            --p;
            switch (*p) {
                case '"':
                    p = string_start(begin, p + 1);
                    if (p == nullptr)
                        return nullptr;
                    break;
                case '}':
                case ']':
                    ++depth;
                    break;
                case '{':
                case '[':
                    if (--depth == 0)
                        return p;
                    break;
                default:
                    break;
            }
        }
        return nullptr;
    }
    const Byte* p = q;
    while (p > begin && !is_ws(p[-1]) && p[-1] != ',' && p[-1] != ':' && p[-1] != '[' &&
           p[-1] != '{')
        --p;
    return p == q ? nullptr : p;
}

// The members the writer puts last, read from the end of the text.
struct Tail {
    // In the writer's order.
    static constexpr std::array<std::string_view, 4> keys = {"sourceApplication", "isPrivate",
                                                             "createdAtMs", "updatedAtMs"};
    static constexpr bool holds(std::string_view key) {
        for (std::string_view k : keys)
            if (k == key)
                return true;
        return false;
    }

    std::string_view application;
    std::string_view updated;
};

std::optional<Tail> read_tail(const Byte* begin, const Byte* end) {
    const Byte* q = rskip_ws(begin, end);
    if (q == begin || q[-1] != '}')
        return std::nullopt;
    --q;
    Tail tail;
    for (std::size_t i = Tail::keys.size(); i-- > 0;) {
        q = rskip_ws(begin, q);
        const Byte* v = value_start(begin, q);
        if (v == nullptr)
            return std::nullopt;
        const std::string_view value = view(v, q);
        q = rskip_ws(begin, v);
        if (q == begin || q[-1] != ':')
            return std::nullopt;
        q = rskip_ws(begin, q - 1);
        const Byte* key = string_start(begin, q);
        if (key == nullptr || !same(view(key + 1, q - 1), Tail::keys[i]))
            return std::nullopt;
        q = rskip_ws(begin, key);
        if (q == begin || q[-1] != ',')
            return std::nullopt;
        --q;
        if (i == 0)
            tail.application = value;
        else if (i == 3)
            tail.updated = value;
    }
    return tail;
}

// The same for the writer's form: each member's `,"key":` right before its
// value and nothing after the last; anything else is read as above.
std::optional<Tail> read_tail_quickly(const Byte* begin, const Byte* end) {
    static constexpr std::array<std::string_view, 4> heads = {
        ",\"sourceApplication\":", ",\"isPrivate\":", ",\"createdAtMs\":", ",\"updatedAtMs\":"};
    static_assert([] {
        for (std::size_t i = 0; i < heads.size(); ++i)
            if (heads[i].substr(2, heads[i].size() - 4) != Tail::keys[i])
                return false;
        return true;
    }());
    if (end == begin || end[-1] != '}')
        return read_tail(begin, end);
    const Byte* q = end - 1;
    Tail tail;
    for (std::size_t i = heads.size(); i-- > 0;) {
        const Byte* v = value_start(begin, q);
        const std::string_view head = heads[i];
        if (v == nullptr || static_cast<std::size_t>(v - begin) < head.size() ||
            std::memcmp(v - head.size(), head.data(), head.size()) != 0)
            return read_tail(begin, end);
        if (i == 0)
            tail.application = view(v, q);
        else if (i == 3)
            tail.updated = view(v, q);
        q = v - head.size();
    }
    return tail;
}

}  // namespace

domain::SessionSummary build_session_summary(const domain::Session& session) {
    const domain::ChatMessage* telling = nullptr;
    for (const auto& m : session.messages) {
        if (m.role == domain::MessageRole::User && !m.hidden) {
            telling = &m;
            break;
        }
    }
    if (telling == nullptr) {
        for (const auto& m : session.messages) {
            if (m.role == domain::MessageRole::Assistant) {
                telling = &m;
                break;
            }
        }
    }

    domain::SessionSummary summary;
    summary.id = session.id;
    summary.title = session.title;
    summary.preview = telling ? collapse_white_space(message_text(*telling)) : std::string();
    summary.updated_at_ms = session.updated_at_ms;
    if (session.source_application) {
        const auto& app = *session.source_application;
        if (app.display_name)
            summary.source_application = app.display_name;
        else if (app.executable)
            summary.source_application = app.executable;
    }
    return summary;
}

namespace {

// A list row as read from a stored text, its texts still views of it where
// they hold no escapes.
struct StoredRow {
    json::Uuid id;             // set when id_text is not
    std::string_view id_text;  // the id when it stands in the writer's form
    ReadText title;
    Collapser preview;
    std::int64_t updated_at_ms = 0;
    std::optional<ReadText> application;
};

// See summarize_stored_session. Fills `row`, which starts empty; false when
// the text is not read here.
bool read_stored_row(std::string_view payload, StoredRow& row) {
    using Spec = json::RecordSpec<domain::Session>;
    constexpr std::size_t field_count = Spec::fields.size();
    enum Member : std::uint8_t { Id, Title, Messages, SourceApplication, UpdatedAtMs, Other };
    static constexpr std::array<Member, field_count> members = [] {
        std::array<Member, field_count> m{};
        for (std::size_t i = 0; i < field_count; ++i) {
            const std::string_view key = Spec::fields[i].key;
            m[i] = key == "id"                  ? Id
                   : key == "title"             ? Title
                   : key == "messages"          ? Messages
                   : key == "sourceApplication" ? SourceApplication
                   : key == "updatedAtMs"       ? UpdatedAtMs
                                                : Other;
        }
        return m;
    }();

    // The members read from the end, by field.
    static constexpr std::array<bool, field_count> in_tail = [] {
        std::array<bool, field_count> t{};
        for (std::size_t i = 0; i < field_count; ++i)
            t[i] = Tail::holds(Spec::fields[i].key);
        return t;
    }();

    static constexpr std::array<std::uint32_t, field_count> signatures = [] {
        std::array<std::uint32_t, field_count> out{};
        for (std::size_t i = 0; i < field_count; ++i)
            out[i] = signature(Spec::fields[i].key);
        return out;
    }();

    const auto* begin = reinterpret_cast<const Byte*>(payload.data());
    const Byte* end = begin + payload.size();
    std::array<bool, field_count> seen{};
    std::string_view id, title, updated, application;
    // The first user message not hidden, else the first assistant message.
    MessageText slots[2];
    MessageText* scratch = &slots[0];
    const MessageText* shown = nullptr;
    bool found_user = false;

    // The messages are read up to the telling one. Returns past the array, or
    // null; `found_user` tells when the walk ended at the telling message.
    auto read_messages = [&](const Byte* array) -> const Byte* {
        return walk_array(array, end, [&](const Byte* m) -> const Byte* {
            scratch->clear();
            const Byte* after = read_message_quickly(m, end, *scratch);
            if (after == nullptr)
                return nullptr;
            const Role role = role_of(scratch->role);
            const bool hidden = is(scratch->hidden, "true");
            if (role == Role::Unknown ||
                !(scratch->hidden.empty() || hidden || is(scratch->hidden, "false")))
                return nullptr;  // read whole: it reports what it refuses
            if (role == Role::User && !hidden) {
                shown = scratch;
                found_user = true;
                return nullptr;  // ends the walk
            }
            if (role == Role::Assistant && shown == nullptr) {
                shown = scratch;
                scratch = &slots[1];
            }
            return after;
        });
    };

    // The last members are read from the end. When they stand in the
    // writer's order, the members before the messages and the messages up to
    // the telling one are all that is read from the front; what lies between
    // is not looked at.
    const std::optional<Tail> tail = read_tail_quickly(begin, end);
    bool messages_read = false;
    // The writer's form: `{"id":…,"title":…,"modelProfileId":…,"messages":[`.
    const Byte* id_value = literal(begin, end, "{\"id\":");
    const Byte* id_after = value_end_or_null(id_value, end);
    const Byte* title_value = literal(id_after, end, ",\"title\":");
    const Byte* title_after = value_end_or_null(title_value, end);
    const Byte* array =
        literal(value_end_or_null(literal(title_after, end, ",\"modelProfileId\":"), end), end,
                ",\"messages\":");
    const Byte* after = nullptr;
    if (tail && array != nullptr) {
        static constexpr std::array<bool, field_count> front = [] {
            std::array<bool, field_count> f{};
            for (std::size_t i = 0; i < field_count; ++i) {
                const std::string_view key = Spec::fields[i].key;
                f[i] =
                    key == "id" || key == "title" || key == "modelProfileId" || key == "messages";
            }
            return f;
        }();
        seen = front;
        id = view(id_value, id_after);
        title = view(title_value, title_after);
        const Byte* array_after = read_messages(array);
        messages_read = found_user || array_after != nullptr;
    } else {
        after = walk_object(
            skip_ws(begin, end), end, [&](std::string_view key, const Byte* v) -> const Byte* {
                // Keys told apart by length and first two bytes, then compared whole.
                const std::uint32_t sign = signature(key);
                std::size_t field = 0;
                while (field < field_count &&
                       (signatures[field] != sign || !same(Spec::fields[field].key, key)))
                    ++field;
                if (field == field_count || seen[field])
                    return nullptr;  // an unknown or repeated key: read whole
                seen[field] = true;
                const Member member = members[field];
                if (member == Messages) {
                    const Byte* array_after = read_messages(v);
                    if (tail) {
                        messages_read = found_user || array_after != nullptr;
                        return nullptr;  // the rest is the tail's
                    }
                    return found_user ? value_end(v, end) : array_after;
                }
                const Byte* value_after = value_end(v, end);
                if (value_after == nullptr)
                    return nullptr;
                const std::string_view value = view(v, value_after);
                if (member == Id)
                    id = value;
                else if (member == Title)
                    title = value;
                else if (member == SourceApplication)
                    application = value;
                else if (member == UpdatedAtMs)
                    updated = value;
                return value_after;
            });
    }
    if (tail) {
        // Read from the front up to the messages, from the end back to the
        // source application; a member found on both sides would be repeated.
        if (!messages_read || id.empty() || title.empty() || !updated.empty() ||
            !application.empty())
            return false;
        for (std::size_t i = 0; i < field_count; ++i)
            if (seen[i] && members[i] == Other && in_tail[i])
                return false;
        updated = tail->updated;
        application = tail->application;
        for (std::size_t i = 0; i < field_count; ++i)
            seen[i] = seen[i] || in_tail[i];
        after = end;
    }
    if (after == nullptr || skip_ws(after, end) != end)
        return false;
    for (std::size_t i = 0; i < field_count; ++i)
        if (!seen[i] && Spec::fields[i].presence == json::Presence::Required)
            return false;

    // The writer's form of an id is a plain string, only checked here; any
    // other is checked as a string first, then read.
    std::optional<json::Uuid> parsed_id;
    const bool canonical = id.size() == 38 && id.front() == '"' && id.back() == '"' &&
                           is_canonical_uuid(id.substr(1, 36));
    if (!canonical) {
        const std::optional<std::string_view> id_text = plain_string(id);
        if (!id_text)
            return false;
        parsed_id = uuid(*id_text);
        if (!parsed_id)
            return false;
    }
    auto title_text = string_text(title);
    auto updated_at = integer(updated);
    auto application_name = source_application_name(application);
    if (!title_text || !updated_at || !application_name)
        return false;
    if (canonical)
        row.id_text = id.substr(1, 36);
    else
        row.id = *parsed_id;
    row.title = std::move(*title_text);
    row.updated_at_ms = *updated_at;
    row.application = std::move(*application_name);
    return shown == nullptr || message_preview(*shown, row.preview);
}

}  // namespace

std::optional<domain::SessionSummary> summarize_stored_session(std::string_view payload) {
    StoredRow row;
    if (!read_stored_row(payload, row))
        return std::nullopt;
    domain::SessionSummary summary;
    summary.id = row.id_text.empty() ? row.id : *canonical_uuid(row.id_text);
    summary.title = std::move(row.title).take();
    summary.preview = row.preview.take();
    summary.updated_at_ms = row.updated_at_ms;
    if (row.application)
        summary.source_application = std::move(*row.application).take();
    return summary;
}

bool append_stored_summary_json(std::string_view payload, std::string& out) {
    using namespace std::literals;
    StoredRow row;
    if (!read_stored_row(payload, row))
        return false;
    // As the JSON writer writes a SessionSummary: its members in field order.
    if (!row.id_text.empty() && !row.title.owned && !row.preview.needs_escapes() &&
        !(row.application && row.application->owned)) {
        // Texts written as they stand: the row's size known first, written in one go.
        char digits[24];
        const std::size_t digit_count = static_cast<std::size_t>(
            std::to_chars(digits, digits + sizeof digits, row.updated_at_ms).ptr - digits);
        const std::string_view app = row.application ? row.application->plain : "null"sv;
        const std::string_view preview = row.preview.text();
        const std::string_view pieces[] = {R"({"id":")"sv,
                                           row.id_text,
                                           R"(","title":")"sv,
                                           row.title.plain,
                                           R"(","preview":")"sv,
                                           preview,
                                           R"(","updatedAtMs":)"sv,
                                           std::string_view(digits, digit_count),
                                           R"(,"sourceApplication":)"sv,
                                           row.application ? "\""sv : ""sv,
                                           app,
                                           row.application ? "\"}"sv : "}"sv};
        std::size_t size = 0;
        for (std::string_view piece : pieces)
            size += piece.size();
        const std::size_t at = out.size();
        if (at + size > out.capacity())
            out.reserve(std::max(at + size, 2 * out.capacity()));
        out.resize_and_overwrite(at + size, [&](char* p, std::size_t n) {
            p += at;
            for (std::string_view piece : pieces)
                p = std::copy(piece.begin(), piece.end(), p);
            return n;
        });
        return true;
    }
    out += R"({"id":")"sv;
    if (!row.id_text.empty()) {
        out += row.id_text;
    } else {
        const std::array<char, 36> chars = row.id.chars();
        out.append(chars.data(), chars.size());
    }
    out += R"(","title":)"sv;
    row.title.append_json(out);
    out += R"(,"preview":)"sv;
    if (row.preview.needs_escapes()) {
        json::append_escaped(out, row.preview.text());
    } else {
        out += '"';
        out += row.preview.text();
        out += '"';
    }
    out += R"(,"updatedAtMs":)"sv;
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, row.updated_at_ms).ptr);
    out += R"(,"sourceApplication":)"sv;
    if (row.application)
        row.application->append_json(out);
    else
        out += "null"sv;
    out += '}';
    return true;
}

}  // namespace velnara::history
