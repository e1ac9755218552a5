/*
 * Checks how a JSON model listing becomes a list of model ids: which entries count, in what order,
 * and how many. The tests hand JSON text to one helper, which parses it and passes the document to
 * parse_model_list, then compare the ids or the error kind.
 */
#include "services/ai/model_list.hpp"

#include <gtest/gtest.h>

#include "json/parser.hpp"

namespace velnara::ai {
namespace {

std::expected<std::vector<std::string>, AiError> list(std::string_view text) {
    // The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
    return parse_model_list(*json::parse(text));
}

TEST(ModelList, KeepsTrimmedDistinctIdsInOrder) {
    auto got = list(
        R"({"data":[{"id":"gpt"},{"id":"  gpt "},{"id":""},{"id":"  "},{"id":5},"bare",{"name":"x"},)"
        R"({"id":"mini"},null,{"id":"gpt"}]})");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::string>{"gpt", "mini"}));
    EXPECT_EQ(*list(R"({"data":[]})"), std::vector<std::string>{});
}

TEST(ModelList, RefusesRepliesWithoutADataArray) {
    for (const char* reply :
         {R"({})", R"([{"id":"x"}])", R"({"data":{"id":"x"}})", R"({"data":null})", R"("x")"}) {
        auto got = list(reply);
        ASSERT_FALSE(got.has_value()) << reply;
        EXPECT_EQ(got.error().kind, AiErrorKind::InvalidResponse);
    }
}

TEST(ModelList, LengthAndCountLimits) {
    const std::string id512(512, 'a');
    const std::string id513(513, 'b');
    std::string text = R"({"data":[{"id":")" + id512 + R"("},{"id":")" + id513 + R"("})";
    for (int i = 0; i < 600; ++i)
        text += R"(,{"id":"m)" + std::to_string(i) + R"("})";
    text += "]}";
    auto got = list(text);
    ASSERT_TRUE(got.has_value());
    // The 513-byte id is skipped without using up a place, so id512 and 499 of the 600 short ids,
    // m0 to m498, make 500.
    ASSERT_EQ(got->size(), 500u);
    EXPECT_EQ(got->front(), id512);
    EXPECT_EQ(got->at(1), "m0");
    EXPECT_EQ(got->back(), "m498");
}

}  // namespace
}  // namespace velnara::ai
