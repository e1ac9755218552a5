#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/parser.hpp"

namespace velnara::json {
namespace {

TEST(Value, CopiesAreDeepAndMovesLeaveNothingShared) {
    Value doc = *parse(R"({"a":[1,"two",{"b":null}],"c":true,"d":-2.5})");
    Value copy = doc;
    EXPECT_EQ(copy, doc);
    copy.as_object()[0].value.as_array()[1].as_string() = "changed";
    EXPECT_EQ(doc.find("a")->as_array()[1].as_string(), "two");
    EXPECT_NE(copy, doc);

    Value moved = std::move(copy);
    Value assigned;
    assigned = moved;
    EXPECT_EQ(assigned, moved);
    assigned = Value(true);
    EXPECT_TRUE(assigned.as_bool());
    assigned = std::move(moved);
    EXPECT_EQ(assigned.find("a")->as_array()[1].as_string(), "changed");
}

TEST(Value, ATakenChildMayReplaceWhatHoldsIt) {
    // The child lives inside the value it is moved or copied over.
    Value doc =
        *parse(R"({"inner":{"list":[1,2,3],"text":"a long enough text to leave the buffer"}})");
    doc = std::move(doc.as_object()[0].value);
    EXPECT_EQ(doc, *parse(R"({"list":[1,2,3],"text":"a long enough text to leave the buffer"})"));
    doc = doc.as_object()[0].value;
    EXPECT_EQ(doc, *parse("[1,2,3]"));
    doc = std::move(doc.as_array()[2]);
    EXPECT_EQ(doc.as_number().u, 3u);
}

TEST(Value, EqualityNeedsTheSameTypeAndAskingForAnotherTypeThrows) {
    EXPECT_NE(Value(nullptr), Value(false));
    EXPECT_NE(Value::from_integer(0), Value(false));
    EXPECT_NE(Value("1"), Value::from_integer(1));
    EXPECT_NE(Value::array(), Value::object());
    EXPECT_EQ(Value::from_integer(7), Value::from_unsigned(7));
    EXPECT_THROW((void)Value(nullptr).as_string(), std::bad_variant_access);
    EXPECT_THROW((void)Value("x").as_array(), std::bad_variant_access);
    EXPECT_THROW((void)Value::array().as_object(), std::bad_variant_access);
}

TEST(Value, WideContainersKeepEveryItem) {
    // Beyond 65,536 items a container is sized once for the rest, counted
    // from the text: commas and brackets inside strings and nested
    // containers must not count, and the count stops at the container's end.
    std::string text = "[[";
    const int n = 70000;
    for (int i = 0; i < n; ++i) {
        if (i)
            text += ',';
        switch (i % 4) {
            case 0:
                text += std::to_string(i);
                break;
            case 1:
                text += R"("a,b]\",[")";
                break;
            case 2:
                text += R"({"k":[1,2,{"x":","}]})";
                break;
            case 3:
                text += "[]";
                break;
        }
    }
    text += R"(],7,"tail,"])";
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->as_array().size(), 3u);
    const Value::Array& wide = doc->as_array()[0].as_array();
    ASSERT_EQ(wide.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(wide.capacity(), wide.size());  // the count was exact
    EXPECT_EQ(wide[69999].as_array().size(), 0u);
    EXPECT_EQ(wide[69997].as_string(), "a,b]\",[");
    EXPECT_EQ(doc->as_array()[2].as_string(), "tail,");
}

}  // namespace
}  // namespace velnara::json
