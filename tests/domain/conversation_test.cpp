/*
 * Checks reading and writing of content parts, chat messages, assistant variants and message
 * roles. Most inputs go through read_both(), which runs the text reader and the parsed-value
 * reader over the same JSON and turns each result into a string, either the rewritten form or the
 * error. Since the text reader adds a line and column to its errors, strip_position() removes them
 * before both are held against one expected string. Tests that call a single reader directly cover
 * positions, repeated keys and other points where the readers differ.
 */
#include <gtest/gtest.h>

#include "domain/conversation.hpp"

namespace velnara::domain {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kOther = "a8098c1a-f86e-11da-bd1a-00112444be1e";

// Both readers over one input: the text reader, and the value reader over the
// same text parsed into canonical form.
struct Outcome {
    std::string text;   // "ok: <written form>" or the text reader's message
    std::string value;  // the same for the value reader (no position)
};

// A success is shown by writing the value back, so one string comparison checks both that the
// input was accepted and what was understood. The "ok: " prefix keeps a written value from being
// taken for an error message.
template <class T>
std::string outcome(const json::Result<T>& r) {
    return r ? "ok: " + json::write(*r) : r.error().message;
}

template <class T>
Outcome read_both(std::string_view input) {
    auto v = json::parse_canonical(input);
    // If the text doesn't even parse into a value, the parser's own error stands in for the value
    // reader's outcome.
    return {outcome(json::read_text<T>(input)),
            v ? outcome(json::read_value<T>(*v)) : v.error().message};
}

std::string strip_position(const std::string& message) {
    // Searches from the end, because the position is a suffix and the message before it may quote
    // input. A message without a position is returned whole, which also covers "ok: " results.
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

TEST(ContentPart, ReadsBothFormsWithTheTagAnywhereAndWritesTheTagFirst) {
    struct Case {
        const char* input;
        const char* expected;  // "ok: <written>" or the message without position
    };
    // Accepted rows show the normal form: the tag moves to the front, a null detail disappears and
    // an array becomes an object. In the array form, though, a null detail must still hold its
    // place: ["image_url","x",null] is read, while ["image_url","x"] is refused. An element of the
    // wrong type is reported before a wrong length, as ["text",1,"b"] shows.
    const Case cases[] = {
        {R"({"type":"text","text":"hello"})", R"(ok: {"type":"text","text":"hello"})"},
        {R"({"text":"中\n","type":"text"})", "ok: {\"type\":\"text\",\"text\":\"中\\n\"}"},
        {R"({"type":"image_url","image_url":"x","detail":"high"})",
         R"(ok: {"type":"image_url","image_url":"x","detail":"high"})"},
        {R"({"image_url":"x","detail":null,"type":"image_url"})",
         R"(ok: {"type":"image_url","image_url":"x"})"},
        {R"({"type":"image_url","image_url":""})", R"(ok: {"type":"image_url","image_url":""})"},
        {R"(["text","hello"])", R"(ok: {"type":"text","text":"hello"})"},
        {R"(["image_url","x",null])", R"(ok: {"type":"image_url","image_url":"x"})"},
        {R"(["image_url","x","low"])",
         R"(ok: {"type":"image_url","image_url":"x","detail":"low"})"},
        // The provider's nested form is never accepted.
        {R"({"type":"image_url","image_url":{"url":"x","detail":"high"}})",
         "invalid type: map, expected a string"},
        {R"({"type":"text"})", "missing field `text`"},
        {R"({"type":"text","text":"a","detail":"low"})", "unknown field `detail`, expected `text`"},
        {R"({"type":"image_url","url":"x"})",
         "unknown field `url`, expected `image_url` or `detail`"},
        {R"({"type":"audio","data":"x"})",
         "unknown variant `audio`, expected `text` or `image_url`"},
        {R"({"text":"a"})", "missing field `type`"},
        {R"({"type":1,"text":"a"})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"image_url","image_url":"x","detail":5})",
         "invalid type: integer `5`, expected a string"},
        // The positional form counts the elements after the tag.
        {R"(["text"])",
         "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
        {R"(["image_url","x"])",
         "invalid length 1, expected struct variant ContentPart::ImageUrl with 2 elements"},
        {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["image_url","x",null,"y"])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["text",1,"b"])", "invalid type: integer `1`, expected a string"},
        {R"([])", "missing field `type`"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
    };
    for (const Case& c : cases) {
        const Outcome got = read_both<ContentPart>(c.input);
        EXPECT_EQ(strip_position(got.text), c.expected) << c.input;
        // The value reader has no position to strip, so its message is compared as it is.
        EXPECT_EQ(got.value, c.expected) << c.input;
    }
}

TEST(ContentPart, TextReaderRefusesARepeatedTagAndReportsWhereItStopped) {
    auto twice = parse_content_part_json(R"({"type":"text","type":"text","text":"a"})");
    ASSERT_FALSE(twice);
    // Column 21 is the closing quote of the second "type" key: the reader stops as soon as it has
    // read the repeated name, before its value.
    EXPECT_EQ(twice.error().message, "duplicate field `type` at line 1 column 21");

    // The line break after the tag shows that columns restart on each line. On the second line "a"
    // takes columns 1 to 3, the comma 4, "b" 5 to 7 and the bracket 8, so the error is placed at
    // the closing bracket, once the elements have been counted.
    auto too_long = parse_content_part_json("[\"text\",\n\"a\",\"b\"]");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message,
              "invalid length 2, expected 1 element in sequence at line 2 column 8");

    // One bad part fails the whole list, even though the part before it is good. Just the start of
    // the message is compared, as a position may follow.
    auto parts = visit_content_parts_json(R"([{"type":"text","text":"a"},{"type":"video"}])");
    ASSERT_FALSE(parts);
    EXPECT_TRUE(parts.error().message.starts_with("unknown variant `video`"))
        << parts.error().message;
}

TEST(ChatMessage, MissingOptionalMembersTakeTheirDefaultsAndAreAllWritten) {
    // Members come in a different order from the written one and the id is in braces and upper
    // case, so the output below can match only if both are normalised.
    const std::string input =
        std::string(R"({"createdAtMs":-1,"content":[],"role":"user","id":")") +
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}" + R"("})";
    auto m = parse_chat_message_json(input);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE(m->display_content);
    EXPECT_FALSE(m->hidden);
    EXPECT_FALSE(m->model_name);
    const std::string written = serialize_chat_message(*m);
    // The two absent nullable members are written as null and hidden as false. This differs from
    // an image part, where an absent detail is left out.
    EXPECT_EQ(written, std::string(R"({"id":")") + kId +
                           R"(","role":"user","content":[],"displayContent":null,"hidden":false,)"
                           R"("modelName":null,"createdAtMs":-1})");
    // Null for a nullable member reads like leaving it out.
    auto explicit_nulls =
        parse_chat_message_json(std::string(R"({"id":")") + kId +
                                R"(","role":"user","content":[],"displayContent":null,)"
                                R"("modelName":null,"createdAtMs":-1})");
    ASSERT_TRUE(explicit_nulls);
    // hidden is missing from this input on purpose: it has a default but isn't nullable, and the
    // refusals below show that null is an error for it.
    EXPECT_EQ(*explicit_nulls, *m);
}

TEST(ChatMessage, FullMessageInObjectAndArrayFormReadsTheSame) {
    // Mixes the accepted spellings: the role is a map with one null member, the first content part
    // is an object and the second an array. The array form of the message below swaps these
    // spellings around, so both notations are tried at each level.
    const std::string object =
        std::string(R"({"id":")") + kId +
        R"(","role":{"assistant":null},"content":[{"type":"text","text":"a"},["image_url","u",null]],)"
        R"("displayContent":"shown","hidden":true,"modelName":"m-1","createdAtMs":1700000000000})";
    const std::string array =
        std::string(R"([")") + kId +
        R"(","assistant",[["text","a"],{"type":"image_url","image_url":"u"}],"shown",true,"m-1",)"
        R"(1700000000000])";
    const std::string expected =
        std::string(R"({"id":")") + kId +
        R"(","role":"assistant","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":"u"}],)"
        R"("displayContent":"shown","hidden":true,"modelName":"m-1","createdAtMs":1700000000000})";
    // Four outcomes, two inputs by two readers, must all give the same text.
    for (const std::string& input : {object, array}) {
        const Outcome got = read_both<ChatMessage>(input);
        EXPECT_EQ(got.text, "ok: " + expected) << input;
        EXPECT_EQ(got.value, "ok: " + expected) << input;
    }
}

TEST(ChatMessage, Refusals) {
    // Fragments without braces. Neither contains a role, so each case can supply a good one, a bad
    // one or none; rest also supplies the members that would otherwise be reported as missing.
    const std::string id = std::string(R"("id":")") + kId + R"(")";
    const std::string rest = R"(,"content":[],"createdAtMs":1)";
    struct Case {
        std::string input;
        std::string expected;  // message without position
    };
    // The length in an array error is the index of the first absent element that has no default,
    // not simply the number given. With five elements, modelName at index 5 falls back to null and
    // reading goes on to createdAtMs at index 6, hence "invalid length 6". With two elements it
    // stops at content, index 2. The object cases each hold a single fault, so their messages
    // don't depend on which check runs first.
    const Case cases[] = {
        {"{" + id + R"(,"Role":"user")" + rest + "}",
         "unknown field `Role`, expected one of `id`, `role`, `content`, `displayContent`, "
         "`hidden`, `modelName`, "
         "`createdAtMs`"},
        {"{" + id + R"(,"role":"user","hidden":null)" + rest + "}",
         "invalid type: null, expected a boolean"},
        {"{" + id + R"(,"role":"User")" + rest + "}",
         "unknown variant `User`, expected one of `system`, `user`, `assistant`"},
        {"{" + id + R"(,"role":{"user":1})" + rest + "}",
         "invalid type: integer `1`, expected unit variant"},
        {"{" + id + R"(,"role":"user","content":[],"createdAtMs":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {"{" + id + R"(,"role":"user","content":[],"createdAtMs":"1"})",
         "invalid type: string \"1\", expected i64"},
        {"{" + id + R"(,"role":"user","content":[]})", "missing field `createdAtMs`"},
        {"{" + id + R"(,"content":[]})", "missing field `role`"},
        {"{" + id + R"(,"role":"user","content":null,"createdAtMs":1})",
         "invalid type: null, expected a sequence"},
        {"{" + id + R"(,"role":"user","content":[{"type":"text"}],"createdAtMs":1})",
         "missing field `text`"},
        // The array form needs all seven elements, as the last has no default.
        {std::string(R"([")") + kId + R"(","user"])",
         "invalid length 2, expected struct ChatMessage with 7 elements"},
        {std::string(R"([")") + kId + R"(","user",[],null,false])",
         "invalid length 6, expected struct ChatMessage with 7 elements"},
    };
    for (const Case& c : cases) {
        const Outcome got = read_both<ChatMessage>(c.input);
        EXPECT_EQ(strip_position(got.text), c.expected) << c.input;
        EXPECT_EQ(got.value, c.expected) << c.input;
    }
    // One element too many: the text reader stops at it, the value reader counts the array.
    const std::string eight = std::string(R"([")") + kId + R"(","user",[],null,false,null,1,2])";
    // Position is kept here, since the two readers give different messages and each is checked on
    // its own.
    const Outcome got = read_both<ChatMessage>(eight);
    EXPECT_TRUE(got.text.starts_with("trailing characters at line 1 column")) << got.text;
    EXPECT_EQ(got.value, "invalid length 8, expected fewer elements in array");
    // A repeated key is refused even with equal values.
    auto twice = parse_chat_message_json("{" + id + R"(,"role":"user","role":"user")" + rest + "}");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `role`"))
        << twice.error().message;
}

TEST(AssistantVariant, ReasoningDefaultsToEmptyButRefusesNull) {
    // An open object: each use adds further members and the closing brace. Its members are compact
    // and in declaration order, so it can serve both as input and as the start of the expected
    // output.
    const std::string head =
        std::string(R"({"id":")") + kId + R"(","messageId":")" + kOther + R"(","content":[])";
    auto v = parse_assistant_variant_json(head + R"(,"createdAtMs":5})");
    ASSERT_TRUE(v) << v.error().message;
    // reasoning was absent from the input and is written before createdAtMs, so the output differs
    // from the input by just that member.
    EXPECT_EQ(serialize_assistant_variant(*v), head + R"(,"reasoning":"","createdAtMs":5})");

    struct Case {
        std::string input;
        std::string expected;
    };
    // reasoning has a default in the array form too. Three elements reach index 3, which is filled
    // in, and fail at createdAtMs with length 4; two elements fail at content with length 2.
    const Case cases[] = {
        {head + R"(,"reasoning":null,"createdAtMs":5})", "invalid type: null, expected a string"},
        {head + R"(,"createdAtMs":5,"selected":true})",
         "unknown field `selected`, expected one of `id`, `messageId`, `content`, `reasoning`, "
         "`createdAtMs`"},
        {std::string(R"({"id":")") + kId + R"(","content":[],"createdAtMs":5})",
         "missing field `messageId`"},
        {std::string(R"([")") + kId + R"(",")" + kOther + R"("])",
         "invalid length 2, expected struct AssistantVariant with 5 elements"},
        {std::string(R"([")") + kId + R"(",")" + kOther + R"(",[]])",
         "invalid length 4, expected struct AssistantVariant with 5 elements"},
    };
    for (const Case& c : cases) {
        const Outcome got = read_both<AssistantVariant>(c.input);
        EXPECT_EQ(strip_position(got.text), c.expected) << c.input;
        EXPECT_EQ(got.value, c.expected) << c.input;
    }
    // A content part in array form nested in a variant in array form, written back as objects at
    // both levels.
    const Outcome positional = read_both<AssistantVariant>(std::string(R"([")") + kId + R"(",")" +
                                                           kOther + R"(",[["text","t"]],"r",5])");
    const std::string expected =
        std::string(R"(ok: {"id":")") + kId + R"(","messageId":")" + kOther +
        R"(","content":[{"type":"text","text":"t"}],"reasoning":"r","createdAtMs":5})";
    EXPECT_EQ(positional.text, expected);
    EXPECT_EQ(positional.value, expected);
}

TEST(MessageRole, EntryPoints) {
    // Comparing a result with a plain value is true only when it holds that value, so a refusal
    // fails the check without a separate test for success.
    EXPECT_EQ(parse_message_role_json(R"({"system":null})"), MessageRole::System);
    EXPECT_EQ(parse_message_role_value(json::Value("assistant")), MessageRole::Assistant);
    auto bad = parse_message_role_json(R"({"user":null,"system":null})");
    ASSERT_FALSE(bad);
    // A role map may have one key. With two, the text reader stops at the second with a general
    // syntax message, not one that names the role.
    EXPECT_TRUE(bad.error().message.starts_with("expected value")) << bad.error().message;
    auto list = visit_messages_value(*json::parse_canonical(R"([5])"));
    ASSERT_FALSE(list);
    // The error describes the element and not the list, and gives no index. Lists of variants
    // below behave the same way.
    EXPECT_EQ(list.error().message, "invalid type: integer `5`, expected struct ChatMessage");
    auto variants = visit_variants_value(*json::parse_canonical(R"(["x"])"));
    ASSERT_FALSE(variants);
    EXPECT_EQ(variants.error().message,
              "invalid type: string \"x\", expected struct AssistantVariant");
}

}  // namespace
}  // namespace velnara::domain
