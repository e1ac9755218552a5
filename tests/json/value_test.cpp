#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "json/parser.hpp"
#include "json/writer.hpp"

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

// Every array and object in the document holds exactly its items.
void expect_exact(const Value& v) {
    if (v.is_array()) {
        EXPECT_EQ(v.as_array().capacity(), v.as_array().size());
        for (const Value& e : v.as_array())
            expect_exact(e);
    } else if (v.is_object()) {
        EXPECT_EQ(v.as_object().capacity(), v.as_object().size());
        for (const Member& m : v.as_object())
            expect_exact(m.value);
    }
}

TEST(Value, ContainersHoldEveryItemInOneBlock) {
    // Small containers are sized when they close; wide ones, once they pass
    // 1,024 items, for the rest counted from the text: commas and brackets
    // inside strings and nested containers must not count, and the count
    // stops at the container's end.
    for (const int n : {1, 2, 1023, 1024, 1025, 3000}) {
        for (const bool object : {false, true}) {
            std::string text = object ? "[{" : "[[";
            for (int i = 0; i < n; ++i) {
                if (i)
                    text += ',';
                if (object)
                    text += "\"k" + std::to_string(i) + "\":";
                switch (i % 5) {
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
                    case 4:
                        // Runs of backslashes, even and odd, before quotes.
                        text += R"("\\\"[,\\")";
                        break;
                }
            }
            text += object ? "}" : "]";
            text += R"(,7,"tail,"])";
            auto doc = parse(text);
            ASSERT_TRUE(doc.has_value()) << n;
            ASSERT_EQ(doc->as_array().size(), 3u);
            const Value& wide = doc->as_array()[0];
            ASSERT_EQ(object ? wide.as_object().size() : wide.as_array().size(),
                      static_cast<std::size_t>(n));
            expect_exact(*doc);
            EXPECT_EQ(to_text(*doc), text) << n << (object ? " members" : " elements");
        }
    }
}

TEST(Value, ArraysTakenFromAReadTextOutliveItAnywhere) {
    // Enough small arrays to fill many chunks, the large ones included.
    std::string text = "[";
    for (int i = 0; i < 60000; ++i)
        text += (i ? ",[[" : "[[") + std::to_string(i) + "]]";
    text += "]";
    std::vector<Value> taken;
    {
        auto doc = parse(text);
        ASSERT_TRUE(doc.has_value());
        Array& items = doc->as_array();
        taken.push_back(std::move(items[0]));
        taken.push_back(std::move(items[59999].as_array()[0]));
        taken.push_back(items[30000]);  // a copy
        // An array read with exactly its items grows into a block of its own.
        Array& grown = items[100].as_array()[0].as_array();
        grown.push_back(grown[0]);
        grown.emplace_back("a text long enough to need a block of its own");
        taken.push_back(std::move(items[100]));
    }
    EXPECT_EQ(to_text(taken[0]), "[[0]]");
    EXPECT_EQ(to_text(taken[1]), "[59999]");
    EXPECT_EQ(to_text(taken[2]), "[[30000]]");
    EXPECT_EQ(to_text(taken[3]), R"([[100,100,"a text long enough to need a block of its own"]])");
    // Ended on another thread than the one that read them.
    std::thread([moved = std::move(taken)]() mutable { moved.clear(); }).join();
}

}  // namespace
}  // namespace velnara::json
