/*
 * Checks how a selection context and its source application are read from JSON text or from an
 * already parsed value, and how they are written back. Accepted inputs go through both readers and
 * must give equal objects and one fixed written form. Refused inputs are compared by the start of
 * their error message.
 */
#include <gtest/gtest.h>

#include "domain/selection_context.hpp"

namespace velnara::domain {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string write_context(const SelectionContext& c) {
    json::Writer w;
    serialize_selection_context(c, w);
    return w.take();
}

// Success is returned as "ok", so a case that should be refused but parses shows up as a readable
// mismatch.
std::string read_error(std::string_view text) {
    auto r = parse_selection_context_json(text);
    return r ? "ok" : r.error().message;
}

TEST(SelectionContext, ReadsBothFormsAndWritesEveryMember) {
    // The inputs below differ in member order, id form and object or array shape, yet share this
    // one output: the id in lower case with hyphens and a missing sourceApplication written as
    // null. In the raw strings \n is a two-character JSON escape, not a line break.
    const std::string expected =
        std::string(R"({"id":")") + kId +
        R"(","selection":"中\n","context":"","sourceApplication":null,"capturedAtMs":-1})";
    for (
        std::string text : {
            std::string(
                R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","selection":"中\n","context":"",)"
                R"("capturedAtMs":-1})"),
            std::string(
                R"({"capturedAtMs":-1,"sourceApplication":null,"context":"","selection":"中\n",)"
                R"("id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
            std::string(R"(["67e5504410b1426f9247bb680e5fe0c8","中\n","",null,-1])"),
        }) {
        auto c = parse_selection_context_json(text);
        ASSERT_TRUE(c) << text << ": " << c.error().message;
        EXPECT_FALSE(c->source_application.has_value());
        EXPECT_EQ(write_context(*c), expected);
        auto v = json::parse_canonical(text);
        // The third input is an array, so this one value reader has to accept both shapes.
        auto from_value = visit_selection_context_value(*v);
        ASSERT_TRUE(from_value);
        EXPECT_EQ(*from_value, *c);
    }
}

TEST(SelectionContext, Refusals) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    const std::string id = std::string(R"("id":")") + kId + R"(")";
    // For capturedAtMs, 1.0 is refused although it is a whole number, and 9223372036854775808 is
    // 2^63, one above the largest int64. The second case also lacks sourceApplication, but only
    // context is reported, because sourceApplication may be left out.
    const Case cases[] = {
        {"{" + id + R"(,"selection":"a","context":"","capturedAtMs":1,"processId":4})",
         "unknown field `processId`, expected one of `id`, `selection`, `context`, "
         "`sourceApplication`, "
         "`capturedAtMs`"},
        {"{" + id + R"(,"selection":"a","capturedAtMs":1})", "missing field `context`"},
        {R"(["67e5504410b1426f9247bb680e5fe0c8","a","",null])",
         "invalid length 4, expected struct SelectionContext with 5 elements"},
        {R"({"id":5,"selection":"a","context":"","capturedAtMs":1})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"{" + id + R"(,"selection":"a","context":"","capturedAtMs":1.0})",
         "invalid type: floating point `1.0`"},
        {"{" + id + R"(,"selection":"a","context":"","capturedAtMs":9223372036854775808})",
         "invalid value:"},
        {"{" + id +
             R"(,"selection":"a","context":"","capturedAtMs":1,"sourceApplication":{"executable":1}})",
         "invalid type: integer `1`, expected a string"},
        {"{" + id + R"(,"selection":"a","context":"","capturedAtMs":1,"sourceApplication":"x"})",
         "invalid type: string \"x\", expected struct SourceApplication"},
        {"7", "invalid type: integer `7`, expected struct SelectionContext"},
    };
    for (const Case& c : cases) {
        const std::string got = read_error(c.text);
        // Only the start is compared, so whatever follows the expected text, such as a position,
        // does not matter.
        EXPECT_TRUE(got.starts_with(c.message_start)) << c.text << "\n  got: " << got;
    }
}

TEST(SourceApplication, EmptyObjectHasAllMembersAbsent) {
    auto app = parse_source_application_json("{}");
    ASSERT_TRUE(app);
    json::Writer w;
    serialize_source_application(*app, w);
    EXPECT_EQ(w.text(), R"({"executable":null,"displayName":null,"windowTitle":null})");
    // An empty string counts as present and stays distinct from null. The array form needs all
    // three elements, even though the object form may omit every member.
    auto named = parse_source_application_json(R"(["",null,"T"])");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->executable, "");
    EXPECT_FALSE(parse_source_application_json(R"(["",null])"));
}

TEST(SelectionContext, OptionalValueReaders) {
    // A default-constructed value reads as an absent context, which is a success holding nullopt
    // and not an error.
    EXPECT_EQ(visit_optional_selection_context_value(json::Value()).value(), std::nullopt);
    auto wrong = visit_optional_selection_context_value(json::Value("x"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              "invalid type: string \"x\", expected struct SelectionContext");
    EXPECT_EQ(visit_optional_source_application_value(json::Value()).value(), std::nullopt);
}

}  // namespace
}  // namespace velnara::domain
