/*
 * Checks the exact text the writer produces for strings, numbers and whole documents. Some tests
 * drive a Writer directly and others go through to_text. Where it matters, the output is parsed
 * again to show that it is still JSON and keeps its value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace velnara::json {
namespace {

TEST(Writer, EscapesOnlyWhatJsonRequires) {
    Writer w;
    w.string("\xe4\xb8\xad\n\x01\x7f\"\\\b\f\r\t\x1f/");
    EXPECT_EQ(w.text(), "\"\xe4\xb8\xad\\n\\u0001\x7f\\\"\\\\\\b\\f\\r\\t\\u001f/\"");
}

TEST(Writer, DoublesInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep ".0" so they still read as floating point, but an exponent does without
    // it, as in 1e20.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.7, "0.7"},
        {-2.5, "-2.5"},
        {1e20, "1e20"},
        {1e-7, "1e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        Writer w;
        w.number(c.value);
        EXPECT_EQ(w.text(), c.text);
        // NaN and infinity were written as null, so there is no number to read back. The sign of
        // -0.0 is checked only by the text, since -0.0 equals 0.0.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(parse(w.text())->as_number().as_double(), c.value);
        }
    }
}

TEST(Writer, NumbersWrittenInPlaceAcrossBufferEdges) {
    // Numbers of every width, written one after another, land on and across
    // every edge of the writer's blocks.
    const Value numbers[] = {
        Value::from_unsigned(std::numeric_limits<std::uint64_t>::max()),
        Value::from_integer(std::numeric_limits<std::int64_t>::min()),
        Value::from_double(-1.2345678901234567e-300),
        Value::from_unsigned(7),
        Value::from_integer(-42),
        Value::from_double(0.1),
    };
    Value array = Value::array();
    std::string expected = "[";
    for (int i = 0; i < 5000; ++i) {
        // The index runs 0, 2, 4, 1, 3, 5, 2 and so on, repeating after 18 steps, so widths from 1
        // to over 20 characters follow each other unevenly.
        const Value& n = numbers[static_cast<std::size_t>(i * 7 / 3) % std::size(numbers)];
        array.as_array().push_back(n);
        if (i > 0)
            expected += ',';
        const Number& number = n.as_number();
        expected += number.kind == Number::Kind::UnsignedInt ? std::to_string(number.u)
                    : number.kind == Number::Kind::SignedInt ? std::to_string(number.i)
                                                             : format_double(number.d);
    }
    expected += ']';
    EXPECT_EQ(to_text(array), expected);
}

TEST(Writer, PrettyLayout) {
    auto v = parse(R"({"a":1,"b":[],"c":{},"d":[true,{"e":null}]})");
    ASSERT_TRUE(v);
    Writer w(Layout::Pretty);
    w.value(*v);
    // Each level indents by two spaces, empty containers stay on one line, and no newline follows
    // the last brace.
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [],\n"
              "  \"c\": {},\n"
              "  \"d\": [\n"
              "    true,\n"
              "    {\n"
              "      \"e\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(Writer, SortedKeysAtEveryLevel) {
    auto v = parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
    ASSERT_TRUE(v);
    // Sorting reaches objects inside arrays, while array elements keep their places.
    EXPECT_EQ(to_text(*v, true), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
    EXPECT_EQ(to_text(*v), R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
}

}  // namespace
}  // namespace velnara::json

namespace velnara::json {
namespace {

TEST(Writer, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Writer w;
    // Each bad byte gives its own replacement: one for \xff, two for the cut-off sequence, three
    // for the encoded surrogate. The literal is split because b and c would be read as further hex
    // digits.
    w.string(
        "a\xff"
        "b\xe4\xb8"
        "c\xed\xa0\x80");
    EXPECT_EQ(w.text(),
              "\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\xef\xbf\xbd"
              "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
    EXPECT_TRUE(parse(w.text()).has_value());
}

}  // namespace
}  // namespace velnara::json
