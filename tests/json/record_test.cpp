// The table-driven reader and writer, on a small record family that uses
// every kind of member.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/read.hpp"

namespace velnara::json {

enum class Color { Red, Green, Blue };
template <>
struct EnumSpec<Color> {
    // Names stand in enumerator order: Red is 0 and reads and writes as "red". An enumerator added
    // in the middle needs its name at the same index. The unknown-variant message lists them in
    // this order too.
    static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};

// Declaration order matters to ToValueSortsMembers, which fills a Note by position. The
// initializers are what a left-out defaulted member keeps: without "color" the result is Green,
// not the first enumerator.
struct Note {
    std::string text;
    std::optional<std::string> author;
    bool pinned = false;
    std::uint32_t count = 0;
    Color color = Color::Green;
};
template <>
struct RecordSpec<Note> {
    // This text ends up in messages, as in "expected struct Note with 5 elements", so changing it
    // changes the expected errors below.
    static constexpr std::string_view description = "struct Note";
    // Table order fixes three things: the order members are written in, the position of each in
    // the array form, and the order of names in the unknown-field message. Reordering it would
    // make ["a",null,true,2,"red"] mean something else. Nullable and Defaulted differ: author
    // takes null but has no default for the array form, while pinned may be cut off but refuses
    // null.
    static constexpr std::array fields{
        field<&Note::text>("text"),
        field<&Note::author>("author", Presence::Nullable),
        field<&Note::pinned>("pinned", Presence::Defaulted),
        field<&Note::count>("count", Presence::Defaulted),
        field<&Note::color>("color", Presence::Defaulted),
    };
};

struct TextPart {
    std::string text;
};
struct LinkPart {
    std::string url;
    std::optional<std::string> title;
};
template <>
struct RecordSpec<TextPart> {
    static constexpr std::string_view description = "struct variant Part::Text";
    static constexpr std::array fields{field<&TextPart::text>("text")};
};
template <>
struct RecordSpec<LinkPart> {
    static constexpr std::string_view description = "struct variant Part::Link";
    // A link without a title is written with no "title" key at all, unlike Note's author, which is
    // written as null. The array form still counts the title, hence "with 2 elements" in the error
    // for ["link"].
    static constexpr std::array fields{
        field<&LinkPart::url>("url"),
        field<&LinkPart::title>("title", Presence::Defaulted, Emit::OmitWhenAbsent),
    };
};
using Part = std::variant<TextPart, LinkPart>;
template <>
struct UnionSpec<Part> {
    static constexpr std::string_view description = "internally tagged enum Part";
    // Names follow the alternatives of the variant by index, so TextPart goes with "text" and
    // LinkPart with "link". The chosen name is the value of the "type" key.
    static constexpr std::array<std::string_view, 2> names{"text", "link"};
};

struct Stamp {
    Uuid id;
    std::int64_t at_ms = 0;
    std::vector<Part> parts;
    // An input without "weight" leaves 1.0 here, and the member is still written out, as
    // "weight":1.0.
    double weight = 1.0;
};
template <>
struct RecordSpec<Stamp> {
    static constexpr std::string_view description = "struct Stamp";
    // The key comes from this table and not from the C++ member name: at_ms is "atMs" in the text.
    static constexpr std::array fields{
        field<&Stamp::id>("id"),
        field<&Stamp::at_ms>("atMs"),
        field<&Stamp::parts>("parts"),
        field<&Stamp::weight>("weight", Presence::Defaulted),
    };
};

namespace {

// Success becomes the word "ok", so that one string column in a case table can hold either
// outcome. Messages from this mode end in a line and column.
std::string text_error(std::string_view text) {
    auto r = read_text<Note>(text);
    return r ? std::string("ok") : r.error().message;
}

std::string value_error(std::string_view text) {
    auto v = parse_canonical(text);
    // No table expects this string, so a row whose text does not parse fails its comparison
    // instead of passing as some reader error.
    if (!v)
        return "bad test input";
    // The reader sees only the parsed value here, so its messages carry no line or column.
    auto r = read_value<Note>(*v);
    return r ? std::string("ok") : r.error().message;
}

TEST(Record, ObjectFormRules) {
    struct Case {
        const char* text;
        const char* text_message;   // text mode
        const char* value_message;  // value mode
    };
    // Columns count from 1 and point at the last byte read when the fault is found. In
    // {"text":"a","count":5.0} the number fills columns 21 to 23, so the error names 23; a bad key
    // is reported at its closing quote, and a missing field at the closing brace.
    const Case cases[] = {
        {R"({"text":"a"})", "ok", "ok"},
        {R"({"count":3,"text":"a","author":null})", "ok", "ok"},
        // A defaulted member given null fails; left out it takes its default.
        {R"({"text":"a","pinned":null})",
         "invalid type: null, expected a boolean at line 1 column 25",
         "invalid type: null, expected a boolean"},
        {R"({"Text":"a"})",
         "unknown field `Text`, expected one of `text`, `author`, `pinned`, `count`, `color` at "
         "line 1 column 7",
         "unknown field `Text`, expected one of `text`, `author`, `pinned`, `count`, `color`"},
        // A repeated key fails in text even with equal values; as a parsed value the later one
        // wins.
        {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18", "ok"},
        {R"({"pinned":true})", "missing field `text` at line 1 column 15", "missing field `text`"},
        // Integers: no fraction, no exponent, in range.
        {R"({"text":"a","count":5.0})",
         "invalid type: floating point `5.0`, expected u32 at line 1 column 23",
         "invalid type: floating point `5.0`, expected u32"},
        {R"({"text":"a","count":1E2})",
         "invalid type: floating point `100.0`, expected u32 at line 1 column 23",
         "invalid type: floating point `100.0`, expected u32"},
        {R"({"text":"a","count":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 22",
         "invalid value: integer `-1`, expected u32"},
        {R"({"text":"a","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"text":7})", "invalid type: integer `7`, expected a string at line 1 column 9",
         "invalid type: integer `7`, expected a string"},
        {R"("note")", "invalid type: string \"note\", expected struct Note at line 1 column 6",
         "invalid type: string \"note\", expected struct Note"},
    };
    // Both modes read the same text, so a row also pins down where they differ, as with the
    // repeated key.
    for (const Case& c : cases) {
        EXPECT_EQ(text_error(c.text), c.text_message) << c.text;
        EXPECT_EQ(value_error(c.text), c.value_message) << c.text;
    }
}

TEST(Record, ParsedValueMeetsMembersInKeyOrder) {
    // Two faults: text order meets "text" first, key order meets "count" first.
    const char* text = R"({"text":1,"count":-1})";
    // The 1 at column 9 stops the text reader before it reaches "count". The parsed value is in
    // key order, where "count" sorts before "text", so there the -1 is met first.
    EXPECT_EQ(text_error(text), "invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(value_error(text), "invalid value: integer `-1`, expected u32");
}

TEST(Record, DefaultsAndNullable) {
    auto a = read_text<Note>(R"({"text":"a"})");
    auto b =
        read_text<Note>(R"({"text":"a","author":null,"pinned":false,"count":0,"color":"green"})");
    ASSERT_TRUE(a && b);
    // Note has no equality operator, so the two records are compared through their written text.
    // Leaving author out must give the same record as an explicit null.
    EXPECT_EQ(write(*a), write(*b));
    EXPECT_EQ(write(*a), R"({"text":"a","author":null,"pinned":false,"count":0,"color":"green"})");
}

TEST(Record, ArrayForm) {
    struct Case {
        const char* text;
        const char* text_message;
        const char* value_message;
    };
    // Elements are matched to members by position, and the list may stop early only where the
    // remaining members have defaults. With a sixth element the text reader has its five members
    // and stops at the 9 in column 24, while value mode knows the whole length and reports 6.
    const Case cases[] = {
        {R"(["a",null,true,2,"red"])", "ok", "ok"},
        {R"(["a",null])", "ok", "ok"},  // the rest all have defaults
        // A nullable member without a default cannot be cut off.
        {R"(["a"])", "invalid length 1, expected struct Note with 5 elements at line 1 column 5",
         "invalid length 1, expected struct Note with 5 elements"},
        {R"([])", "invalid length 0, expected struct Note with 5 elements at line 1 column 2",
         "invalid length 0, expected struct Note with 5 elements"},
        {R"(["a",null,true,2,"red",9])", "trailing characters at line 1 column 24",
         "invalid length 6, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_error(c.text), c.text_message) << c.text;
        EXPECT_EQ(value_error(c.text), c.value_message) << c.text;
    }
    // The object leaves author out where the array has to say null; both must write the same text.
    auto full = read_text<Note>(R"(["a",null,true,2,"red"])");
    auto object = read_text<Note>(R"({"text":"a","pinned":true,"count":2,"color":"red"})");
    EXPECT_EQ(write(*full), write(*object));
}

TEST(Record, Enumerations) {
    struct Case {
        const char* color;
        const char* text_message;
        const char* value_message;
    };
    // A variant is either its name or an object with that name as its single key and null as the
    // value. Value mode can look at the number of keys first, so both {} and the two-key object
    // get the single-key message; text mode fails at the byte where it expected something else,
    // such as the comma in column 32.
    const Case cases[] = {
        {R"("blue")", "ok", "ok"},
        {R"({"blue":null})", "ok", "ok"},
        {R"("Blue")",
         "unknown variant `Blue`, expected one of `red`, `green`, `blue` at line 1 column 26",
         "unknown variant `Blue`, expected one of `red`, `green`, `blue`"},
        {R"({"blue":1})", "invalid type: integer `1`, expected unit variant at line 1 column 29",
         "invalid type: integer `1`, expected unit variant"},
        {R"({})", "expected value at line 1 column 22",
         "invalid value: map, expected map with a single key"},
        {R"({"red":null,"blue":null})", "expected value at line 1 column 32",
         "invalid value: map, expected map with a single key"},
        {R"(2)", "expected value at line 1 column 21",
         "invalid type: integer `2`, expected string or map"},
    };
    for (const Case& c : cases) {
        // The prefix is 20 characters long, so the color starts at column 21. "Blue" with its
        // quotes therefore ends at column 26, as its message says.
        const std::string text = std::string(R"({"text":"a","color":)") + c.color + "}";
        EXPECT_EQ(text_error(text), c.text_message) << text;
        EXPECT_EQ(value_error(text), c.value_message) << text;
    }
}

TEST(Record, TaggedUnion) {
    const char* id = R"("id":"67E55044-10B1-426F-9247-BB680E5FE0C8","atMs":-1)";
    // The three parts cover a tag that follows its member, a tag that comes first, and the array
    // form, where the tag is the first element and the members follow in table order. Writing puts
    // "type" first in an object whatever form was read.
    auto s = read_text<Stamp>(
        std::string("{") + id +
        R"(,"parts":[{"text":"hi","type":"text"},{"type":"link","url":"u"},["link","v","t"]]})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(
        write(*s),
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","atMs":-1,"parts":[{"type":"text","text":"hi"},)"
        R"({"type":"link","url":"u"},{"type":"link","url":"v","title":"t"}],"weight":1.0})");

    struct Case {
        const char* parts;
        const char* message;
    };
    // The tag is not counted in the array lengths: ["link"] has length 0 and ["text","a","b"] has
    // length 2. The tag also decides which members are known, so "url" is refused in a text part.
    const Case cases[] = {
        {R"([{"text":"hi"}])", "missing field `type`"},
        {R"([{"type":"text","type":"text","text":"x"}])", "duplicate field `type`"},
        {R"([{"type":"image","text":"x"}])", "unknown variant `image`, expected `text` or `link`"},
        {R"([{"type":1}])", "invalid type: integer `1`, expected variant identifier"},
        {R"([{"type":"text","url":"x"}])", "unknown field `url`, expected `text`"},
        {R"([[]])", "missing field `type`"},
        {R"([["link"]])", "invalid length 0, expected struct variant Part::Link with 2 elements"},
        {R"([["text","a","b"]])", "invalid length 2, expected 1 element in sequence"},
        {R"([["link","a","b","c"]])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["x"])", "invalid type: string \"x\", expected internally tagged enum Part"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("{") + id + R"(,"parts":)" + c.parts + "}";
        auto r = read_text<Stamp>(text);
        ASSERT_FALSE(r) << text;
        // Only the start is compared, which leaves the trailing position out of the table.
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
}

TEST(Record, UuidAndIntegerMembers) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The braced id is a valid form, so in those rows the reader gets past it to the fault being
    // tested. 9223372036854775808 is one more than the largest int64, and 1.0 is refused although
    // it is whole.
    const Case cases[] = {
        {R"({"id":5,"atMs":0,"parts":[]})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"id":"nope","atMs":0,"parts":[]})", "UUID parsing failed: "},
        {R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","atMs":9223372036854775808,"parts":[]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","atMs":1.0,"parts":[]})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","atMs":0,"parts":{}})",
         "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        auto r = read_text<Stamp>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
}

TEST(Record, ErrorPositionCountsLines) {
    // On the third line two spaces come before "extra", whose quotes stand in columns 3 and 9. The
    // column restarts at each newline, and the closing quote of the key is reported.
    auto r = read_text<Note>("{\n  \"text\": \"a\",\n  \"extra\": 1\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "unknown field `extra`, expected one of `text`, `author`, `pinned`, `count`, `color` "
              "at line 3 "
              "column 9");
}

TEST(Record, ToValueSortsMembers) {
    // Values are given in declaration order. The tree built from them comes out sorted by key,
    // unlike write, which keeps the table's order.
    Note n{"x", std::nullopt, true, 1, Color::Red};
    EXPECT_EQ(to_text(to_value(n)),
              R"({"author":null,"color":"red","count":1,"pinned":true,"text":"x"})");
}

}  // namespace
}  // namespace velnara::json
