/*
 * Checks how an action template passes between its record and JSON. One reader takes text and
 * another takes an already parsed value; several tests give both the same input and expect the
 * same record, or the same refusal with a position added by the text reader. A template may be an
 * object or a positional array, and both forms fill left-out members with defaults. The built-in
 * actions then serve as real data for round trips, singly and as a whole list.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/action_template.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "json/parser.hpp"

namespace velnara::domain {
namespace {

// The five members without a default, kept without braces so that a case can wrap them in an
// object and append one more member. The other six, such as icon and pin, may be left out.
const std::string kRequired =
    R"("id":"x","label":"L","promptTemplate":"P","systemPrompt":"","sendImmediately":true)";

// Folds the value reader's result into one string, so a table can compare success and failure
// alike. The parsed value is dereferenced unchecked, so the text has to be well-formed JSON even
// when the template in it is bad.
std::string value_error(std::string_view text) {
    auto r = visit_action_template_value(*json::parse_canonical(text));
    return r ? "ok" : r.error().message;
}

// The same folding for the text reader, whose messages also end in a line and column.
std::string text_error(std::string_view text) {
    auto r = parse_action_template_json(text);
    return r ? "ok" : r.error().message;
}

TEST(ActionTemplate, MissingOptionalMembersTakeTheirDefaults) {
    // The object holds just the required members. The array stops after its ninth element,
    // sendImmediately, so only isChat and pin are left to their defaults there.
    for (const std::string& text :
         {"{" + kRequired + "}", std::string(R"(["x","L",true,"message-circle","P","",)"
                                             R"("none","none",true])")}) {
        auto t = parse_action_template_json(text);
        ASSERT_TRUE(t) << t.error().message;
        // Writing the record back makes each default visible and fixes the member order, so both
        // inputs must end in identical bytes.
        EXPECT_EQ(
            json::write(*t),
            R"({"id":"x","label":"L","enabled":true,"icon":"message-circle","promptTemplate":"P",)"
            R"("systemPrompt":"","callback":"none","contextMode":"none","sendImmediately":true,)"
            R"("isChat":false,"pin":false})");
        auto v = visit_action_template_value(*json::parse_canonical(text));
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, *t);
    }
}

TEST(ActionTemplate, EnumerationsReadByNameOrOneMemberObject) {
    // An enumeration may be a plain string, as icon is here, or an object whose single key is the
    // variant and whose value is null.
    auto t =
        parse_action_template_json("{" + kRequired +
                                   R"(,"contextMode":{"sourceApplication":null},"icon":"search",)"
                                   R"("callback":{"replaceSelection":null}})");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->context_mode, ContextMode::SourceApplication);
    EXPECT_EQ(t->icon, ActionIcon::Search);
    EXPECT_EQ(t->callback, CallbackBehavior::ReplaceSelection);
}

TEST(ActionTemplate, Refusals) {
    struct Case {
        std::string text;
        std::string value_message;
    };
    // For arrays, the reported length is the position of the first missing element that has no
    // default. With ["x","L"], enabled and icon at positions 2 and 3 take defaults, and
    // promptTemplate at position 4 is missing, hence "invalid length 4". For objects, the first
    // missing member in declaration order is named, so id is reported although promptTemplate is
    // missing too.
    const Case cases[] = {
        {"{" + kRequired + R"(,"enabled":null})", "invalid type: null, expected a boolean"},
        {"{" + kRequired + R"(,"Pin":false})",
         "unknown field `Pin`, expected one of `id`, `label`, `enabled`, `icon`, `promptTemplate`, "
         "`systemPrompt`, `callback`, `contextMode`, `sendImmediately`, `isChat`, `pin`"},
        {"{" + kRequired + R"(,"icon":"Search"})",
         "unknown variant `Search`, expected one of `book-open-text`, `languages`, `spell-check`, "
         "`list-collapse`, `message-circle`, `file-text`, `search`, `wand-sparkles`"},
        {"{" + kRequired + R"(,"contextMode":{"sourceApplication":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {"{" + kRequired + R"(,"callback":"None"})",
         "unknown variant `None`, expected `none` or `replaceSelection`"},
        {R"({"id":"x","promptTemplate":"P","systemPrompt":""})", "missing field `label`"},
        {R"({"label":"L","sendImmediately":true})", "missing field `id`"},
        {R"({"id":"x","label":"L","promptTemplate":"P","sendImmediately":true})",
         "missing field `systemPrompt`"},
        {R"(["x","L",true,"search","P","","none","none"])",
         "invalid length 8, expected struct ActionTemplate with 11 elements"},
        {R"(["x","L"])", "invalid length 4, expected struct ActionTemplate with 11 elements"},
        {R"(["x"])", "invalid length 1, expected struct ActionTemplate with 11 elements"},
        {R"(["x","L",true,"search","P"])",
         "invalid length 5, expected struct ActionTemplate with 11 elements"},
        {"[]", "invalid length 0, expected struct ActionTemplate with 11 elements"},
        {R"(["x","L",true,"search","P","","none","none",true,false,false,1])",
         "invalid length 12, expected fewer elements in array"},
        {R"("aiChat")", "invalid type: string \"aiChat\", expected struct ActionTemplate"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_error(c.text), c.value_message) << c.text;
        const std::string from_text = text_error(c.text);
        // Both readers share the wording except for an array that is too long: the text reader
        // stops at the twelfth element and calls it trailing characters, while the value reader
        // knows the full length.
        EXPECT_TRUE(from_text.starts_with(c.value_message.ends_with("in array")
                                              ? "trailing characters at line 1"
                                              : c.value_message + " at line 1"))
            << c.text << "\n  got: " << from_text;
    }
}

// Nine elements reach sendImmediately, the last member without a default, so this is the shortest
// array accepted.
TEST(ActionTemplate, ArrayOfNineIsComplete) {
    auto t = parse_action_template_json(
        R"(["x","L",false,"file-text","P","S","replaceSelection","accessibleText",true])");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_FALSE(t->enabled);
    EXPECT_EQ(t->context_mode, ContextMode::AccessibleText);
    EXPECT_FALSE(t->is_chat);
    EXPECT_FALSE(t->pin);
}

// The position is the closing quote of the repeated key: the brace and required members fill 83
// columns, the comma is column 84 and "label" with its quotes takes 85 to 91. An equal value does
// not excuse the repeat.
TEST(ActionTemplate, DuplicateKeyInTextIsRefused) {
    EXPECT_EQ(text_error("{" + kRequired + R"(,"label":"L"})"),
              "duplicate field `label` at line 1 column 91");
}

TEST(ActionTemplate, BuiltInsRoundTripInBothLayouts) {
    for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
        for (const ActionTemplate& t : default_actions()) {
            json::Writer w(layout);
            serialize_action_template(t, w);
            auto back = parse_action_template_json(w.text());
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(*back, t);
        }
    }
}

// One bad element refuses the whole list; the good element before it is not returned.
TEST(ActionTemplate, ListsFailWholeAtTheFirstBadElement) {
    EXPECT_EQ(serialize_action_list({}), "[]");
    const std::string list = serialize_action_list(default_actions());
    EXPECT_TRUE(list.starts_with(
        R"([{"id":"aiExplain","label":"解释","enabled":true,"icon":"book-open-text",)"));
    auto back = parse_action_list_json(list);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, default_actions());

    // The first element is valid and the second has an unknown member, so the failure can come
    // only from the second.
    const std::string bad = "[{" + kRequired + "},{" + kRequired + R"(,"x":1}])";
    EXPECT_FALSE(parse_action_list_json(bad));
    auto from_value = visit_action_list_value(*json::parse_canonical(bad));
    ASSERT_FALSE(from_value);
    EXPECT_TRUE(from_value.error().message.starts_with("unknown field `x`"));
}

}  // namespace
}  // namespace velnara::domain
