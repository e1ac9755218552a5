/*
 * Checks the JSON form of the capture preferences: the default record, the exact written output
 * and what the readers accept or refuse. A text reader and a value reader exist side by side, and
 * most inputs go through both so that their results can be compared. Input may be an object or a
 * positional array, and three of the eight members have defaults. Output is always an object with
 * every member written out. The readers check shape and type, but not whether a number is in a
 * sensible range.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/capture_preferences.hpp"
#include "json/parser.hpp"

namespace velnara::domain {
namespace {

// The full default record in the writer's member order. It is used both as expected output and as
// input, so a changed default or a reordered member shows up here.
constexpr std::string_view kDefaultCompact =
    R"({"shortcut":"Ctrl+Alt+Z","automaticCapture":false,"clipboardFallback":true,)"
    R"("clipboardFallbackWithoutPreservation":false,"clipboardReplacement":false,"privateMode":false,)"
    R"("maxSelectionCharacters":18000,"applicationDenylist":[]})";

// Compact unless the caller asks otherwise; the finished text is taken out of the local writer as
// the return value.
std::string write(const CapturePreferences& p, json::Layout layout = json::Layout::Compact) {
    json::Writer w(layout);
    serialize_capture_preferences(p, w);
    return w.take();
}

// Reads `text` with both readers; they must agree on success and on the record.
json::Result<CapturePreferences> read_both(std::string_view text) {
    // EXPECT is used because gtest's fatal ASSERT macros cannot appear in a function that returns
    // a value. A disagreement is thus recorded and the helper goes on. The text must be
    // well-formed JSON, as the parsed value is dereferenced below.
    auto from_text = parse_capture_preferences_json(text);
    auto value = json::parse_canonical(text);
    EXPECT_TRUE(value) << text;
    auto from_value = visit_capture_preferences_value(*value);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value);
    }
    // The text reader's result is returned, so a caller's later checks look at that record; the
    // comparison above ties the other reader to it.
    return from_text;
}

// Turns the value reader's outcome into a string for the table below. Its messages carry no
// position, because a parsed value no longer has one.
std::string value_error(std::string_view text) {
    auto r = visit_capture_preferences_value(*json::parse_canonical(text));
    return r ? "ok" : r.error().message;
}

TEST(CapturePreferences, DefaultsAndEveryMemberWritten) {
    EXPECT_EQ(write(default_capture_preferences()), kDefaultCompact);
    EXPECT_EQ(write(default_capture_preferences(), json::Layout::Pretty),
              "{\n"
              "  \"shortcut\": \"Ctrl+Alt+Z\",\n"
              "  \"automaticCapture\": false,\n"
              "  \"clipboardFallback\": true,\n"
              "  \"clipboardFallbackWithoutPreservation\": false,\n"
              "  \"clipboardReplacement\": false,\n"
              "  \"privateMode\": false,\n"
              "  \"maxSelectionCharacters\": 18000,\n"
              "  \"applicationDenylist\": []\n"
              "}");
    auto back = read_both(kDefaultCompact);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, default_capture_preferences());
}

TEST(CapturePreferences, DefaultedMembersAreWrittenBackExplicitly) {
    // The members are out of order and three are left out: clipboardFallbackWithoutPreservation,
    // clipboardReplacement and applicationDenylist. The output restores the fixed order and writes
    // those three with their defaults. The shortcut keeps its spaces and lower case, so reading
    // does not normalize it.
    auto p = read_both(R"({"privateMode":true,"maxSelectionCharacters":5,"shortcut":" ctrl+q ",)"
                       R"("clipboardFallback":false,"automaticCapture":true})");
    ASSERT_TRUE(p);
    EXPECT_EQ(write(*p),
              R"({"shortcut":" ctrl+q ","automaticCapture":true,"clipboardFallback":false,)"
              R"("clipboardFallbackWithoutPreservation":false,"clipboardReplacement":false,)"
              R"("privateMode":true,"maxSelectionCharacters":5,"applicationDenylist":[]})");
    // A full positional form with all eight elements. The fifth is clipboardReplacement, and the
    // denylist entries keep their case.
    auto listed = read_both(R"(["k",false,true,true,true,false,100000,["a.exe","B.EXE"]])");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->clipboard_replacement);
    EXPECT_EQ(listed->application_denylist, (std::vector<std::string>{"a.exe", "B.EXE"}));
}

TEST(CapturePreferences, Refusals) {
    struct Case {
        std::string text;
        std::string value_message;  // the text reader says the same, plus a position
    };
    // All five members without a default, with no braces around them. Each case that uses this
    // adds one bad member, which must then be the sole cause of the refusal.
    const std::string req = R"("shortcut":"k","automaticCapture":false,"clipboardFallback":true,)"
                            R"("privateMode":false,"maxSelectionCharacters":18000)";
    // In an array, positions 3 and 4 have defaults and position 5, privateMode, does not. Arrays
    // of three, four and five elements therefore all report "invalid length 5", and six elements
    // report 6 because maxSelectionCharacters is missing. A default replaces an absent member
    // only; an explicit null is a type error. A wrong type is also reported before missing
    // members, as {"shortcut":null} shows. For u64, -1 is an invalid value but 1.5 an invalid
    // type.
    const Case cases[] = {
        {"{}", "missing field `shortcut`"},
        {R"({"shortcut":"k","automaticCapture":false,"clipboardFallback":true,"maxSelectionCharacters":1})",
         "missing field `privateMode`"},
        {"{" + req + R"(,"extra":1})",
         "unknown field `extra`, expected one of `shortcut`, `automaticCapture`, "
         "`clipboardFallback`, "
         "`clipboardFallbackWithoutPreservation`, `clipboardReplacement`, `privateMode`, "
         "`maxSelectionCharacters`, `applicationDenylist`"},
        {R"({"shortcut":"k","automaticCapture":false,"clipboardFallback":true,"privateMode":false,)"
         R"("maxSelectionCharacters":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"shortcut":"k","automaticCapture":false,"clipboardFallback":true,"privateMode":false,)"
         R"("maxSelectionCharacters":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"shortcut":"k","automaticCapture":1,"clipboardFallback":true,"privateMode":false,)"
         R"("maxSelectionCharacters":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"shortcut":"k","automaticCapture":"true","clipboardFallback":true,"privateMode":false,)"
         R"("maxSelectionCharacters":1})",
         "invalid type: string \"true\", expected a boolean"},
        {"{" + req + R"(,"clipboardReplacement":null})", "invalid type: null, expected a boolean"},
        {"{" + req + R"(,"applicationDenylist":null})", "invalid type: null, expected a sequence"},
        {"{" + req + R"(,"applicationDenylist":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"shortcut":null})", "invalid type: null, expected a string"},
        {R"(["k",false,true])",
         "invalid length 5, expected struct CapturePreferences with 8 elements"},
        {R"(["k",false,true,false])",
         "invalid length 5, expected struct CapturePreferences with 8 elements"},
        {R"(["k",false,true,false,false])",
         "invalid length 5, expected struct CapturePreferences with 8 elements"},
        {R"(["k",false,true,false,false,false])",
         "invalid length 6, expected struct CapturePreferences with 8 elements"},
        {R"(["k"])", "invalid length 1, expected struct CapturePreferences with 8 elements"},
        {R"(["k",false,true,false,false,false,1,[],0])",
         "invalid length 9, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct CapturePreferences"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_error(c.text), c.value_message) << c.text;
        auto from_text = parse_capture_preferences_json(c.text);
        // Fatal, because the checks below read error(), which exists only after a refusal.
        ASSERT_FALSE(from_text) << c.text;
        // With too many elements the text reader stops at the ninth and reports it as trailing
        // characters, so the shared wording does not apply. In the other cases it repeats the
        // value reader's message and adds the position. Only the prefix is compared, leaving the
        // column number open.
        if (c.value_message.ends_with("fewer elements in array")) {
            EXPECT_TRUE(
                from_text.error().message.starts_with("trailing characters at line 1 column "))
                << from_text.error().message;
        } else {
            EXPECT_TRUE(
                from_text.error().message.starts_with(c.value_message + " at line 1 column "))
                << from_text.error().message;
        }
    }
}

TEST(CapturePreferences, PositionalFormFillsTheTrailingDefaults) {
    // Seven elements end at maxSelectionCharacters, the last member without a default, so just the
    // denylist is filled in. The true values at positions 4 and 5 would show up a mix-up with the
    // false at position 3.
    auto seven = read_both(R"(["Ctrl+Alt+Z",false,true,false,true,true,5])");
    ASSERT_TRUE(seven);
    EXPECT_TRUE(seven->application_denylist.empty());
    EXPECT_EQ(seven->max_selection_characters, 5u);  // range is the store's check
    EXPECT_TRUE(seven->private_mode);
    EXPECT_TRUE(seven->clipboard_replacement);
}

TEST(CapturePreferences, DuplicateKeyInTextIsRefused) {
    // Both values are equal, so the repeated key itself is what is refused. The second key, quotes
    // included, spans columns 17 to 26, and the error points to its closing quote, before the
    // value is read.
    auto r = parse_capture_preferences_json(R"({"shortcut":"a","shortcut":"a"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `shortcut` at line 1 column 26");
}

}  // namespace
}  // namespace velnara::domain
