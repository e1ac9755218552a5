#pragma once
// Finding the next byte of interest in JSON text a vector at a time (SSE2,
// which every x86-64 has), with a plain loop elsewhere and for the tail.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNARA_JSON_SCAN_AVX2 1
#endif

namespace velnara::json::scan {

// Length of the UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when
// it is not well-formed.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

// Past the well-formed UTF-8 sequences that start at `p` (whose byte is
// 0x80 or above) up to the next byte below 0x80 or `end`; stops at the first
// sequence that is not well-formed.
inline const unsigned char* skip_utf8(const unsigned char* p, const unsigned char* end) {
    do {
        // Text in one script is mostly three-byte sequences whose lead byte
        // allows any continuation bytes (E1-EC, EE, EF): checked in place,
        // two at a time where eight bytes are left to load.
        if constexpr (std::endian::native == std::endian::little) {
            if (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if ((word & 0xC0C0F0C0C0F0ULL) == 0x8080E08080E0ULL) {
                    const unsigned first = static_cast<unsigned>(word) & 0x0F;
                    const unsigned second = static_cast<unsigned>(word >> 24) & 0x0F;
                    if (first != 0 && first != 0xD && second != 0 && second != 0xD) {
                        p += 6;
                        continue;
                    }
                }
            }
        }
        const unsigned char lead = *p;
        if (end - p >= 3 && ((lead >= 0xE1 && lead <= 0xEC) || lead >= 0xEE) && lead <= 0xEF &&
            (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            p += 3;
            continue;
        }
        // Two-byte sequences (Latin with accents, Greek, Cyrillic, ...).
        if (end - p >= 2 && lead >= 0xC2 && lead <= 0xDF && (p[1] & 0xC0) == 0x80) {
            p += 2;
            continue;
        }
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0)
            return p;
        p += n;
    } while (p < end && *p >= 0x80);
    return p;
}

#if defined(__SSE2__)
// The bytes of `v` (bit i for byte i) that are two-byte leads (C2-DF),
// three-byte leads whose second byte may be any continuation byte (E1-EC,
// EE, EF), and continuation bytes (80-BF).
struct SequenceBits {
    std::uint32_t twos;
    std::uint32_t threes;
    std::uint32_t followers;
};

inline SequenceBits sequence_bits(__m128i v) {
    const auto mask = [](__m128i hit) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    };
    // Signed, the bytes from 0x80 up run from -128: continuation bytes
    // (80-BF) are below -64, two-byte leads (C2-DF) from -62 to -33 and
    // three-byte leads (E0-EF) from -32 to -17.
    return {
        mask(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))),
        mask(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))),
                              _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-32)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(-16))))),
        mask(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))),
    };
}

// Whether the bytes from 0x80 up of `b`, those of the mask `high`, are
// whole two-byte sequences and three-byte ones of the leads above, each
// inside `within`.
inline bool plain_sequences(SequenceBits b, std::uint32_t high, std::uint32_t within) {
    const std::uint64_t twos = b.twos & within;
    const std::uint64_t threes = b.threes & within;
    // The places each lead's continuation bytes take: exactly the
    // continuation bytes there are, none past `within`, and every byte from
    // 0x80 up a lead or one of them.
    const std::uint64_t expected = (twos << 1) | (threes << 1) | (threes << 2);
    return (expected & ~std::uint64_t{within}) == 0 && (b.followers & within) == expected &&
           (twos | threes | expected) == high;
}

// plain_sequences() of the 16 bytes in `v`: a check of all of them at once
// for the text of one script. False leaves the answer to skip_utf8(), for
// other sequences and for text that is not UTF-8.
inline bool plain_sequences(__m128i v, std::uint32_t high, std::uint32_t within) {
    return plain_sequences(sequence_bits(v), high, within);
}

// plain_sequences() of the 32 bytes in `v` and then `w`.
inline bool plain_sequences(__m128i v, __m128i w, std::uint32_t high, std::uint32_t within) {
    const SequenceBits a = sequence_bits(v);
    const SequenceBits b = sequence_bits(w);
    return plain_sequences(
        {a.twos | b.twos << 16, a.threes | b.threes << 16, a.followers | b.followers << 16}, high,
        within);
}
#endif

// The first byte at or after `p` that ends a plain run inside a string: a
// quote, a backslash, a control byte or a byte of a multi-byte sequence.
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 catches the control bytes and every byte from 0x80 up.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80)
        ++p;
    return p;
}

// The number of bits set in `x` (without a call into the compiler's library
// where the processor's own instruction is not assumed).
inline unsigned count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i set when an odd number of bits at or below i are set in `x`.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The bytes escaped by an odd run of backslashes, the run possibly begun in
// the block before (`carry` set then, and set on return when this block's
// run goes on into the next).
inline std::uint64_t escaped_bits(std::uint64_t backslash, std::uint64_t& carry) {
    constexpr std::uint64_t even_bits = 0x5555555555555555ULL;
    const std::uint64_t start_edges = backslash & ~(backslash << 1);
    const std::uint64_t even_start_mask = even_bits ^ carry;
    const std::uint64_t even_starts = start_edges & even_start_mask;
    const std::uint64_t odd_starts = start_edges & ~even_start_mask;
    const std::uint64_t even_carries = backslash + even_starts;
    std::uint64_t odd_carries = 0;
    const bool ends_odd = __builtin_add_overflow(backslash, odd_starts, &odd_carries);
    odd_carries |= carry;
    carry = ends_odd ? 1 : 0;
    const std::uint64_t even_carry_ends = even_carries & ~backslash;
    const std::uint64_t odd_carry_ends = odd_carries & ~backslash;
    return (even_carry_ends & ~even_bits) | (odd_carry_ends & even_bits);
}

// The bytes of interest in one 64-byte block, as bits in text order.
struct BlockBits {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t comma = 0;
    std::uint64_t open = 0;   // '[' and '{'
    std::uint64_t close = 0;  // ']' and '}'
};

inline BlockBits block_bits(const unsigned char* block) {
    BlockBits b;
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const auto bits = [&](__m128i hit) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)))
                   << (16 * i);
        };
        // '[' ']' '{' '}' differ from 0x5B only in bits 0x20 and 0x06; the
        // opening ones have bit 0x02 set.
        const __m128i bracket = _mm_cmpeq_epi8(
            _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xD9))), _mm_set1_epi8(0x59));
        const __m128i opening =
            _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x02));
        b.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        b.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        b.comma |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
        b.open |= bits(_mm_and_si128(bracket, opening));
        b.close |= bits(_mm_andnot_si128(opening, bracket));
    }
#else
    for (int i = 0; i < 64; ++i) {
        const unsigned char c = block[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (c == '"')
            b.quote |= bit;
        else if (c == '\\')
            b.backslash |= bit;
        else if (c == ',')
            b.comma |= bit;
        else if (c == '[' || c == '{')
            b.open |= bit;
        else if (c == ']' || c == '}')
            b.close |= bit;
    }
#endif
    return b;
}

// The first quote at or after `p` that no backslash escapes, a backslash
// taking the byte after it along (`p` itself not escaped), or `end`; 64
// bytes at a time, however many escapes the text has.
inline const unsigned char* closing_quote(const unsigned char* p, const unsigned char* end) {
    std::uint64_t escape_carry = 0;
    unsigned char padded[64];
    for (; p < end; p += 64) {
        const unsigned char* block = p;
        if (end - p < 64) {
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, p, static_cast<std::size_t>(end - p));
            block = padded;
        }
        std::uint64_t quote = 0;
        std::uint64_t backslash = 0;
#if defined(__SSE2__)
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
            quote |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                         _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))))
                     << (16 * i);
            backslash |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                             _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))))
                         << (16 * i);
        }
#else
        for (int i = 0; i < 64; ++i) {
            quote |= static_cast<std::uint64_t>(block[i] == '"') << i;
            backslash |= static_cast<std::uint64_t>(block[i] == '\\') << i;
        }
#endif
        if ((backslash | escape_carry) != 0)
            quote &= ~escaped_bits(backslash, escape_carry);
        if (quote != 0)
            return p + __builtin_ctzll(quote);
    }
    return end;
}

// The 64 bytes from `p`: in place, or the few left before `end` copied into
// `padded` behind spaces.
inline const unsigned char* whole_block(const unsigned char* p, const unsigned char* end,
                                        unsigned char (&padded)[64]) {
    if (end - p >= 64)
        return p;
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, p, static_cast<std::size_t>(end - p));
    return padded;
}

// Steps through a block's brackets and commas outside strings in their
// order: the commas at depth 0 count items, the brackets move the depth.
// True at the bracket that closes the container counted.
inline bool walk_block(std::uint64_t open, std::uint64_t close, std::uint64_t comma,
                       std::size_t& depth, std::size_t& items) {
    for (std::uint64_t bits = open | close | comma; bits != 0; bits &= bits - 1) {
        const std::uint64_t bit = bits & (0 - bits);
        if ((comma & bit) != 0) {
            items += depth == 0;
        } else if ((open & bit) != 0) {
            ++depth;
        } else if (depth == 0) {
            return true;
        } else {
            --depth;
        }
    }
    return false;
}

// count_items() on any processor.
inline std::size_t count_items_sse2(const unsigned char* p, const unsigned char* end) {
    std::size_t items = 1;
    std::size_t depth = 0;
    std::uint64_t in_string = 0;  // all ones while a string is open at the block's start
    std::uint64_t escape_carry = 0;
    unsigned char padded[64];
    for (; p < end; p += 64) {
        const unsigned char* block = whole_block(p, end, padded);
        const BlockBits b = block_bits(block);
        std::uint64_t quotes = b.quote;
        if ((b.backslash | escape_carry) != 0)
            quotes &= ~escaped_bits(b.backslash, escape_carry);
        const std::uint64_t strings = prefix_xor(quotes) ^ in_string;
        in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        const std::uint64_t open = b.open & ~strings;
        const std::uint64_t close = b.close & ~strings;
        const std::uint64_t comma = b.comma & ~strings;
        if ((open | close) == 0) {
            if (depth == 0)
                items += count_bits(comma);
            continue;
        }
        const unsigned closes = count_bits(close);
        if (depth > closes) {
            // The block stays inside nested containers throughout.
            depth = depth + count_bits(open) - closes;
            continue;
        }
        if (walk_block(open, close, comma, depth, items))
            return items;
    }
    return items;
}

#if defined(VELNARA_JSON_SCAN_AVX2)
// The bytes of a 64-byte block that a compare found, from its two halves.
__attribute__((target("avx2"))) inline std::uint64_t bits_of(__m256i first, __m256i second) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(first))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(second)))
               << 32;
}

// count_items() with 32-byte vectors and the processor's carry-less multiply
// and bit count, for processors that have them.
__attribute__((target("avx2,pclmul,popcnt"))) inline std::size_t count_items_avx2(
    const unsigned char* p, const unsigned char* end) {
    std::size_t items = 1;
    std::size_t depth = 0;
    std::uint64_t in_string = 0;  // all ones while a string is open at the block's start
    std::uint64_t escape_carry = 0;
    unsigned char padded[64];
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash_byte = _mm256_set1_epi8('\\');
    const __m256i comma_byte = _mm256_set1_epi8(',');
    const __m256i fold = _mm256_set1_epi8(static_cast<char>(0xD9));
    const __m256i bracket_byte = _mm256_set1_epi8(0x59);
    const __m256i opening_bit = _mm256_set1_epi8(0x02);
    const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; p < end; p += 64) {
        const unsigned char* block = whole_block(p, end, padded);
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        const std::uint64_t backslash =
            bits_of(_mm256_cmpeq_epi8(lo, backslash_byte), _mm256_cmpeq_epi8(hi, backslash_byte));
        std::uint64_t quotes = bits_of(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
        const std::uint64_t commas =
            bits_of(_mm256_cmpeq_epi8(lo, comma_byte), _mm256_cmpeq_epi8(hi, comma_byte));
        // '[' ']' '{' '}' differ from 0x5B only in bits 0x20 and 0x06.
        const std::uint64_t brackets =
            bits_of(_mm256_cmpeq_epi8(_mm256_and_si256(lo, fold), bracket_byte),
                    _mm256_cmpeq_epi8(_mm256_and_si256(hi, fold), bracket_byte));
        if ((backslash | escape_carry) != 0)
            quotes &= ~escaped_bits(backslash, escape_carry);
        const std::uint64_t strings =
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
                _mm_set_epi64x(0, static_cast<long long>(quotes)), all_ones, 0))) ^
            in_string;
        in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        const std::uint64_t comma = commas & ~strings;
        const std::uint64_t bracket = brackets & ~strings;
        if (bracket == 0) {
            if (depth == 0)
                items += static_cast<std::size_t>(_mm_popcnt_u64(comma));
            continue;
        }
        // The opening ones have bit 0x02 set.
        const std::uint64_t opening =
            bits_of(_mm256_cmpeq_epi8(_mm256_and_si256(lo, opening_bit), opening_bit),
                    _mm256_cmpeq_epi8(_mm256_and_si256(hi, opening_bit), opening_bit));
        const std::uint64_t open = bracket & opening;
        const std::uint64_t close = bracket & ~opening;
        const auto closes = static_cast<std::size_t>(_mm_popcnt_u64(close));
        if (depth > closes) {
            // The block stays inside nested containers throughout.
            depth = depth + static_cast<std::size_t>(_mm_popcnt_u64(open)) - closes;
            continue;
        }
        if (walk_block(open, close, comma, depth, items))
            return items;
    }
    return items;
}
#endif

// The number of items from `p` (outside any string) to the bracket that
// closes the container it is in, counted by the commas outside strings and
// nested containers, 64 bytes at a time; an estimate on malformed text.
inline std::size_t count_items(const unsigned char* p, const unsigned char* end) {
#if defined(VELNARA_JSON_SCAN_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                             __builtin_cpu_supports("popcnt");
    if (avx2)
        return count_items_avx2(p, end);
#endif
    return count_items_sse2(p, end);
}

// The first quote or backslash at or after `p`, or `end`.
inline const unsigned char* scan_quote_or_backslash(const unsigned char* p,
                                                    const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\')
        ++p;
    return p;
}

// Whether every byte of `text` stands for itself inside a JSON string:
// ASCII, no control character, no quote and no backslash. Such a text needs
// neither escaping when written nor any check beyond this when read.
inline bool plain_ascii(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    // Eight bytes at a time: a byte past ASCII, below 0x20, or equal to a
    // quote or a backslash sets its high bit in `special`.
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        const std::uint64_t special = w | ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                      ((backslash - ones) & ~backslash);
        if ((special & highs) != 0)
            return false;
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

}  // namespace velnara::json::scan
