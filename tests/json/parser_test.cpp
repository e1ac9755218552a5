/*
 * Checks the JSON readers against fixed results and against the C library's number functions.
 * Accepted text is looked at through the values, their byte offsets or the text that to_text
 * writes back; refused text through the error's message or offset. A value's begin_offset counts
 * from 0 and its end_offset is one past its last byte, while an error's offset and column count
 * from 1. Many tests build the same content at every length or place in the text, since the
 * readers take several bytes at a time and a fault may show at one alignment alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace velnara::json {
namespace {

// Arrays inside one another with the innermost empty: depth 3 gives [[[]]].
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The error stands at the bracket that goes one level too deep, so with plain arrays the column is
// the depth itself, 128.
TEST(Parser, NestingLimitIs127) {
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto r = parse(nested(128));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objects).has_value());
    // The objects alone use all 127 levels, so one array around them is one too many: arrays and
    // objects draw on the same limit.
    EXPECT_FALSE(parse("[" + objects + "]").has_value());
    // Depth counts the same through arrays that are first items and those
    // that are not, and beneath objects.
    EXPECT_TRUE(parse("[[1," + nested(125) + "]]").has_value());
    // Two levels are open after the four bytes "[[1,", so 125 more reach the limit and the 126th
    // bracket is refused at column 4 + 126 = 130. In the next check the prefix has six bytes,
    // which gives 132.
    EXPECT_EQ(parse("[[1," + nested(126) + "]]").error().message,
              "recursion limit exceeded at line 1 column 130");
    EXPECT_EQ(parse("[{\"a\":" + nested(126) + "}]").error().message,
              "recursion limit exceeded at line 1 column 132");
}

TEST(Parser, NestedContainersKeepTheirItemsAndPlaces) {
    // Containers alone in an array, beside others and inside members, with
    // white space where the text allows it.
    struct Case {
        const char* text;
        // The same value as to_text writes it, without white space.
        const char* compact;
    };
    const Case cases[] = {
        {"[ [ [ 1 ] ] ]", "[[[1]]]"},
        {"[[],[[]],{\"a\":[{}]}]", "[[],[[]],{\"a\":[{}]}]"},
        {"{\"a\" : {\"b\":[[1,2] , \"x\"]}, \"c\":[ {\"d\":null} ]}",
         "{\"a\":{\"b\":[[1,2],\"x\"]},\"c\":[{\"d\":null}]}"},
        // Arrays opened as first items that go on with more items, at each depth.
        {"[[[1],2],[[3]],4]", "[[[1],2],[[3]],4]"},
        {"[[[[]]],[[{\"a\":[[1],[2]]}]],[[[\"x\"],{}]]]",
         "[[[[]]],[[{\"a\":[[1],[2]]}]],[[[\"x\"],{}]]]"},
        {"[ [ [ ] , [ ] ] ,[ [ [ 0 ] ] ] ]", "[[[],[]],[[[0]]]]"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(to_text(*r), c.compact);
    }
    auto r = parse("[ [ [ 1 ] ] ]");
    // Refers into the value held by r, so it is good only until r is assigned again below.
    const Value& inner = r->as_array()[0];
    // The outer array's first item spans bytes 2 to 10 of the text: its own brackets are included,
    // the white space around it is not.
    EXPECT_EQ(inner.begin_offset(), 2u);
    EXPECT_EQ(inner.end_offset(), 11u);
    EXPECT_EQ(inner.as_array()[0].as_array()[0].begin_offset(), 6u);
    EXPECT_EQ(parse("[[1] x]").error().message, "expected `,` or `]` at line 1 column 6");
    r = parse("[[[1],2],[[3]]]");
    const Array& items = r->as_array();
    EXPECT_EQ(items[0].begin_offset(), 1u);
    EXPECT_EQ(items[0].end_offset(), 8u);
    EXPECT_EQ(items[0].as_array()[0].begin_offset(), 2u);
    EXPECT_EQ(items[0].as_array()[0].end_offset(), 5u);
    EXPECT_EQ(items[1].begin_offset(), 9u);
    EXPECT_EQ(items[1].as_array()[0].end_offset(), 13u);
    // Errors met while the arrays opened as first items are still open.
    EXPECT_EQ(parse("[[[").error().message, "EOF while parsing a list at line 1 column 3");
    EXPECT_EQ(parse("[[[1]").error().message, "EOF while parsing a list at line 1 column 5");
    // A trailing comma is reported at the bracket after it, column 7, not at the comma in column
    // 6. Input that ends early, as in the two checks above, is reported at its last byte.
    EXPECT_EQ(parse("[[[1],]]").error().message, "trailing comma at line 1 column 7");
    EXPECT_EQ(parse("[[[1] 2]]").error().message, "expected `,` or `]` at line 1 column 7");
}

TEST(Parser, ObjectsInOnePlaceReadWhateverTheirSizes) {
    // Items of an array and values of one key, each with more, fewer or as
    // many members as those before it: every object holds exactly its own.
    const int sizes[] = {3, 3, 1, 5, 0, 2, 70, 1, 64, 65, 2, 2};
    // Writes size members k0, k1 and so on, then `last`, if given, as the value of a member o.
    // object(2, "") is {"k0":0,"k1":1}; with size 0 the comma before o must be left out.
    const auto object = [](int size, const std::string& last) {
        std::string text = "{";
        for (int i = 0; i < size; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        if (!last.empty())
            text += (size ? ",\"o\":" : "\"o\":") + last;
        return text + "}";
    };
    std::string text = "[";
    for (int size : sizes)
        text += (text.size() > 1 ? "," : "") + object(size, object(size / 2 + 1, ""));
    text += "]";
    auto r = parse(text);
    ASSERT_TRUE(r.has_value());
    // The text was built without white space and with keys in writing order, so writing the value
    // back must give the same bytes.
    EXPECT_EQ(to_text(*r), text);
    for (const Value& item : r->as_array()) {
        // Each object has room for just its own members, even next to the one with 71 (70 and o).
        // The inner object is found with back() because o is written last and the parser keeps
        // text order.
        EXPECT_EQ(item.as_object().capacity(), item.as_object().size());
        const Value& inner = item.as_object().back().value;
        EXPECT_EQ(inner.as_object().capacity(), inner.as_object().size());
    }
}

TEST(Parser, SyntaxErrorsUseTheReadersWording) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count bytes from 1 and name the byte that was refused; a malformed UTF-8 sequence is
    // named by its first byte. At the end of the input the column is that of the last byte on the
    // line, or 0 when the line has none, as after the newline in the second case.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
        {"\v1", "expected value at line 1 column 1"},  // only JSON white space around the value
        {"1\xc2\xa0", "trailing characters at line 1 column 2"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(Parser, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Number::Kind kind;
    };
    // Whole numbers are kept exactly while they fit 64 bits: 18446744073709551615 is the largest
    // unsigned one and -9223372036854775808 the lowest signed one, and one step beyond either
    // becomes Floating. A fraction or an exponent makes a number Floating even when its value is
    // whole, as in 5.0 and 1E2.
    const Case cases[] = {
        {"0", Number::Kind::UnsignedInt},
        {"18446744073709551615", Number::Kind::UnsignedInt},
        {"18446744073709551616", Number::Kind::Floating},
        {"-9223372036854775808", Number::Kind::SignedInt},
        {"-9223372036854775809", Number::Kind::Floating},
        {"5.0", Number::Kind::Floating},
        {"1E2", Number::Kind::Floating},
        {"1e-400", Number::Kind::Floating},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->as_number().kind, c.kind) << c.text;
    }
    EXPECT_EQ(parse("-0")->as_number().u, 0u);
    // A number too small for a double reads as zero, whereas 1e400, too large for one, is an
    // error.
    EXPECT_EQ(parse("1e-400")->as_number().d, 0.0);
}

TEST(Parser, IntegersOfEveryLengthReadExactly) {
    // Digits are read several at a time: every length, with each kind of
    // byte after the last digit, at the end of the text and inside an array.
    const std::string patterns[] = {"98765432109876543210", "10000000000000000000",
                                    "99999999999999999999", "18446744073709551615"};
    // Each pattern has 20 digits, as many as the largest unsigned 64-bit value, so the full
    // lengths fall on both sides of that limit. A pattern must not start with 0, or its longer
    // prefixes would be refused for their leading zero.
    for (const std::string& pattern : patterns) {
        for (std::size_t length = 1; length <= pattern.size(); ++length) {
            const std::string digits = pattern.substr(0, length);
            for (const char* after : {"", ",0]", "]", " ]", ".5", "e1", "x"}) {
                for (const char* sign : {"", "-"}) {
                    const std::string number = sign + digits;
                    // These endings close an array, so the text needs an opening bracket; the
                    // others follow the number at top level.
                    const bool in_array = after[0] == ',' || after[0] == ']' || after[0] == ' ';
                    const std::string text = (in_array ? "[" : "") + number + after;
                    auto r = parse(text);
                    if (after[0] == 'x') {
                        ASSERT_FALSE(r.has_value()) << text;
                        // The digits are read up to the x, which is then refused: for "98x" the
                        // offset is 3, the x counted from 1.
                        EXPECT_EQ(r.error().offset, number.size() + 1) << text;
                        continue;
                    }
                    ASSERT_TRUE(r.has_value()) << text;
                    const Value& v = in_array ? r->as_array().front() : *r;
                    // In an array the number starts at byte 1 and ends before what follows, so
                    // [98,0] gives 3. At top level ".5" and "e1" belong to the number, so 98.5
                    // gives 4.
                    EXPECT_EQ(v.end_offset(), (in_array ? 1 : 0) + number.size() +
                                                  (in_array ? 0 : std::strlen(after)))
                        << text;
                    const std::string written = number + (in_array ? "" : after);
                    // strtoull and strtoll set errno when the value does not fit but do not clear
                    // it on success, so an earlier overflow would otherwise be taken for one here.
                    errno = 0;
                    if (after[0] != '.' && after[0] != 'e') {
                        if (sign[0] == '\0') {
                            const unsigned long long expected =
                                std::strtoull(written.c_str(), nullptr, 10);
                            // A value that fits must be an exact integer. One that does not, such
                            // as 98765432109876543210, goes on to the comparison as a double at
                            // the end of the loop.
                            if (errno == 0) {
                                EXPECT_EQ(v.as_number().kind, Number::Kind::UnsignedInt) << text;
                                EXPECT_EQ(v.as_number().u, expected) << text;
                                continue;
                            }
                        } else {
                            // With a minus sign the signed range counts, so -10000000000000000000
                            // is compared as a double although its digits alone fit an unsigned
                            // integer.
                            const long long expected = std::strtoll(written.c_str(), nullptr, 10);
                            if (errno == 0) {
                                ASSERT_TRUE(v.as_number().is_integer()) << text;
                                EXPECT_EQ(v.as_number().kind == Number::Kind::SignedInt
                                              ? v.as_number().i
                                              : static_cast<long long>(v.as_number().u),
                                          expected)
                                    << text;
                                continue;
                            }
                        }
                    }
                    // Exact equality is meant: both readings must have picked the same double, not
                    // merely a close one.
                    const double expected = std::strtod(written.c_str(), nullptr);
                    const double got = v.as_number().as_double();
                    EXPECT_EQ(got, expected) << text;
                }
            }
        }
    }
}

// Among the fixed texts, 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and must go
// to the even one, 9007199254740992. The largest double and the smallest above zero are there too.
TEST(Parser, DecimalsReadAsTheNearestDouble) {
    // Short decimals are read apart from long ones; both must give the double
    // nearest the text, as the C library's reading does, sign of zero included.
    std::vector<std::string> texts = {
        "0.1",
        "-0.0",
        "0.3",
        "2.5e-3",
        "9007199254740993.0",
        "9007199254740992e1",
        "1e22",
        "1e23",
        "123456789e-22",
        "4.35",
        "0.000000000000000000001",
        "1.7976931348623157e308",
        "5e-324",
        "-12.75",
        "1234567890123456789e-5",
        "3.14159265358979",
        "1E+2",
        "0.1e1",
    };
    // A fixed start value makes every run draw the same texts, so a failure can be repeated. The
    // multiplication is meant to wrap at 64 bits.
    std::uint64_t state = 12345;
    const auto draw = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so they are dropped and the
        // upper 53 are used.
        return state >> 11;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = std::to_string(draw() % 100000000000ULL);
        text.insert(text.size() - draw() % text.size(), ".");
        if (text.front() == '.')
            text.insert(0, "0");
        // The point may land after the last digit, and JSON wants a digit behind it: 123 with the
        // point at the end becomes "123." and then "123.0".
        if (text.back() == '.')
            text += '0';
        // Every third text gets an exponent from -25 to 24. The cast comes before the subtraction
        // because draw returns an unsigned value, which would wrap below zero.
        if (i % 3 == 0)
            text += "e" + std::to_string(static_cast<int>(draw() % 50) - 25);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        auto r = parse(text);
        ASSERT_TRUE(r.has_value()) << text;
        // strtod takes the decimal point from the current locale, so this needs one that uses '.',
        // as the default C locale does.
        const double expected = std::strtod(text.c_str(), nullptr);
        const double got = r->as_number().as_double();
        // The bytes are compared because == holds 0.0 and -0.0 to be equal, and the sign of "-0.0"
        // must be kept.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << text;
    }
}

TEST(Parser, EscapesAndSurrogates) {
    struct Case {
        const char* text;
        std::string value;
    };
    // The escapes d83d and de00 together make U+1F600. A half without its partner becomes U+FFFD,
    // bytes ef bf bd, and is no error; the escape after a lone high half is still read for itself,
    // so it can begin a pair of its own. "A" is a separate literal because \xbd would take it in
    // as another hex digit.
    const Case cases[] = {
        {R"("\u4e2d\n\u0001\/")", "\xe4\xb8\xad\n\x01/"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high
        {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},  // high then non-surrogate escape
        {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->as_string(), c.value) << c.text;
    }
}

TEST(Parser, StringsOfEveryLengthReadWhole) {
    // Plain, multi-byte and escaped text, each at every length around the
    // sizes a string keeps in place and the first sizes it allocates; as a
    // value and as a key.
    for (std::size_t length = 0; length <= 70; ++length) {
        const std::string plain(length, 'a');
        // Two-byte characters and b take turns, three bytes a round. Characters are not cut, so
        // the text can be one byte longer than asked: length 4 gives 5 bytes.
        std::string accented;
        while (accented.size() < length)
            accented += accented.size() % 3 == 0 ? "\xc3\xa9" : "b";
        // Three-byte text starting at each place of a 16-byte vector.
        std::string cjk(length % 3, 'c');
        // The one-byte characters at the front make up the remainder, so the text has exactly
        // `length` bytes: 8 gives "cc" and two characters.
        while (cjk.size() + 3 <= length)
            cjk += "\xe6\x96\x87";
        // First the string as it stands in the JSON text, then what the parser must make of it.
        const std::pair<std::string, std::string> cases[] = {
            {plain, plain},
            {accented, accented},
            {cjk, cjk},
            {plain + "\\n", plain + "\n"},
            {"\\u00e9" + plain, "\xc3\xa9" + plain},
            // Escaped backslashes and quotes, on both sides of 64-byte edges.
            {plain + "\\\\\\\"" + plain + "\\\\", plain + "\\\"" + plain + "\\"},
        };
        for (const auto& [written, value] : cases) {
            auto r = parse("[\"" + written + "\",{\"" + written + "\":0}]");
            ASSERT_TRUE(r.has_value()) << written;
            EXPECT_EQ(r->as_array()[0].as_string(), value) << written;
            EXPECT_EQ(r->as_array()[1].as_object()[0].key, value) << written;
        }
        // A control byte or a stray continuation byte as the last byte is
        // refused where it is, by both readers.
        for (const std::string& bad : {cjk + "\x01", accented + "\x80", cjk + "\xe6\x96"}) {
            const std::string text = "[\"" + bad + "\",                                0]";
            auto r = parse(text);
            ASSERT_FALSE(r.has_value()) << text;
            // The bracket and the quote come first, so the last byte of `bad` stands at bad.size()
            // + 2, counted from 1. The cut character is two bytes long and is reported at its
            // first, one place earlier.
            EXPECT_EQ(r.error().offset, bad.size() + 2 - (bad.ends_with("\x96") ? 1 : 0)) << text;
            // check must refuse the text at the same place as parse.
            EXPECT_EQ(check(text).error().offset, r.error().offset) << text;
        }
    }
}

TEST(Parser, KeepsTextOrderAndDuplicatesUntilCanonical) {
    auto v = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_object().size(), 3u);
    EXPECT_EQ(v->as_object()[0].key, "b");
    // Here the keys are sorted at each depth, the inner z and y too, and the last of two equal
    // keys wins, so b is 3.
    auto c = parse_canonical(R"({"b":1,"a":{"z":1,"y":2},"b":3})");
    ASSERT_TRUE(c);
    EXPECT_EQ(to_text(*c), R"({"a":{"y":2,"z":1},"b":3})");
}

TEST(Parser, Utf8Validation) {
    EXPECT_TRUE(valid_utf8("plain \xe4\xb8\xad \xf0\x9f\x98\x80"));
    EXPECT_FALSE(valid_utf8("\xe4\xb8"));
    EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF

    // Inside strings, each sequence at every place in a run of three-byte
    // text (read several characters at a time): a bad one is refused where
    // it starts.
    const std::string sequences[] = {
        "\xe4\xb8\xad",
        "\xe0\xa0\x80",
        "\xed\x9f\xbf",
        "\xef\xbf\xbf",
        "\xc3\xa9",
        "\xf0\x9f\x98\x80",
        "\xe0\x80\x80",  // overlong
        "\xed\xa0\x80",  // surrogate
        "\xe4\xb8"
        "a",
        "\xe4\x28\xad",
        "\xc0\xaf",
        "\xf4\x90\x80\x80",
        "\x80",
        "\xe4\xb8\xad\xbf",
    };
    const std::string cjk = "\xe6\x96\x87";
    for (const std::string& sequence : sequences) {
        // valid_utf8 is the measure for the rest of the loop: parse and check must accept a string
        // exactly when it accepts the bare sequence. Whole characters put around the sequence must
        // not change the outcome.
        const bool valid = valid_utf8(sequence);
        for (int before = 0; before <= 4; ++before) {
            for (int after = 0; after <= 3; ++after) {
                std::string text = "\"";
                for (int i = 0; i < before; ++i)
                    text += cjk;
                text += sequence;
                for (int i = 0; i < after; ++i)
                    text += cjk;
                text += '"';
                // Alone, and followed by more text (read another way).
                for (const bool alone : {true, false}) {
                    const std::string whole = alone ? text : "[" + text + ",                 0]";
                    auto r = parse(whole);
                    EXPECT_EQ(r.has_value(), valid) << before << ' ' << after << ' ' << whole;
                    EXPECT_EQ(check(whole).has_value(), valid) << whole;
                    if (valid) {
                        // The text holds no escapes, so the value is the bytes between the quotes,
                        // unchanged.
                        EXPECT_EQ((alone ? *r : r->as_array()[0]).as_string(),
                                  text.substr(1, text.size() - 2));
                    } else {
                        ASSERT_FALSE(r.has_value());
                        EXPECT_TRUE(r.error().message.starts_with("invalid unicode code point"))
                            << r.error().message;
                        // Counted from 0: one byte for the quote, or two with the bracket, three
                        // for each character before, and three more when the sequence itself opens
                        // with a good character. Alone, with two characters before e4 b8 ad bf,
                        // that is 1 + 6 + 3 = 10, and the error's offset is 11.
                        const std::size_t bad = (alone ? 1 : 2) +
                                                3 * static_cast<std::size_t>(before) +
                                                (sequence.starts_with("\xe4\xb8\xad") ? 3 : 0);
                        EXPECT_EQ(r.error().offset, bad + 1) << whole;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace velnara::json
