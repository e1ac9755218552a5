/*
 * Pins down how the text rules treat UTF-8 input: counting by code point, trimming by the
 * White_Space property and folding case for ASCII letters only. The white-space test builds its
 * inputs from code points through utf8, while the others spell out literals, some with malformed
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/text_rules.hpp"

namespace velnara::text {
namespace {

// UTF-8 of one code point.
std::string utf8(char32_t c) {
    // The lead byte carries the length mark and the top bits, and each following byte carries six
    // more: 0x85 gives C2 85, and 0x1680 gives E1 9A 80. Surrogates and values above 0x10FFFF are
    // not checked.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(TextRules, CountsCodePointsNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("解释"), 2u);          // 6 bytes
    EXPECT_EQ(count_code_points("a\U0001F600b"), 3u);  // outside the BMP counts once
    // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
    EXPECT_EQ(count_code_points("a\xFF"
                                "b"),
              3u);  // a stray byte counts as one
}

TEST(TextRules, TrimsExactlyTheWhiteSpaceProperty) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                              0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) {
        // Doubling the character means that is_blank has to get past the first one, multi-byte or
        // not.
        EXPECT_TRUE(is_blank(utf8(c) + utf8(c))) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(trim_white_space(utf8(c) + "x y" + utf8(c)), "x y")
            << std::hex << static_cast<unsigned>(c);
    }
    // Look-alikes that are not White_Space stay.
    for (char32_t c :
         {char32_t{0x1C}, char32_t{0x1F}, char32_t{0x180E}, char32_t{0x200B}, char32_t{0xFEFF}}) {
        EXPECT_FALSE(is_blank(utf8(c))) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_TRUE(is_blank(""));
    // The malformed byte is not white space, so it ends the trim and is kept.
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

// Only A-Z change: the bytes beside them ('@', '[', '`', '{') and the bytes of
// non-ASCII letters stay as they are, so "Ä" never equals "ä".
TEST(AsciiCase, LowersOnlyAsciiLettersAndComparesByThatRule) {
    EXPECT_EQ(ascii_lower("@AZ[`az{ Content-TYPE \xC3\x84"), "@az[`az{ content-type \xC3\x84");
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The last three pairs differ only by 0x20, the distance between "A" and "a", so a comparison
    // that ignored that bit without checking for a letter would fail here.
    for (const Case& c : {Case{"Content-Type", "content-type", true}, Case{"%2E", "%2e", true},
                          Case{"", "", true}, Case{"text", "texts", false}, Case{"@", "`", false},
                          Case{"[", "{", false}, Case{"\xC3\x84", "\xC3\xA4", false}}) {
        EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Swapped arguments must agree, which also puts the longer text first once.
        EXPECT_EQ(ascii_equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace velnara::text
