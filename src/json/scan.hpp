#pragma once
// Finding the next byte of interest in JSON text a vector at a time (SSE2,
// which every x86-64 has), with a plain loop elsewhere and for the tail.

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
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
        // allows any continuation bytes (E1-EC, EE, EF): checked in place.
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

// The first quote, comma, bracket or brace at or after `p`, or `end`; a
// few other bytes may stop it too.
inline const unsigned char* scan_structural(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // '[' ']' '{' '}' differ from 0x5B only in bits 0x20 and 0x06.
        const __m128i folded = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xD9)));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(','))),
                                         _mm_cmpeq_epi8(folded, _mm_set1_epi8(0x59)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != ',' && *p != '[' && *p != ']' && *p != '{' && *p != '}')
        ++p;
    return p;
}

// The number of bits set in a 16-bit mask (without a call into the compiler's
// library where the processor's own instruction is not assumed).
inline unsigned count_bits16(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// The first quote, bracket or brace at or after `p`, or `end`; the commas
// passed on the way are added to `commas`.
inline const unsigned char* count_commas(const unsigned char* p, const unsigned char* end,
                                         std::size_t& commas) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i folded = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xD9)));
        const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(folded, _mm_set1_epi8(0x59)))));
        unsigned comma =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
        if (stop != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
            commas += count_bits16(comma & ((1u << at) - 1));
            return p + at;
        }
        commas += count_bits16(comma);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = *p;
        if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}')
            return p;
        commas += c == ',';
    }
    return p;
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

}  // namespace velnara::json::scan
