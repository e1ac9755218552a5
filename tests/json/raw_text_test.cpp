#include "json/raw_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/parser.hpp"

namespace velnara::json::raw {
namespace {

// Containers are stepped over 64 bytes at a time: what a block boundary
// splits (a run of backslashes, an escaped quote, a bracket inside a string,
// a string longer than a block) must not change where the container ends.
TEST(RawText, AContainerEndsAtItsOwnClosingBracketWhereverTheBlocksSplitIt) {
    const std::string pieces[] = {
        R"("a\\")",        R"("\"]")",  R"("}{][")", R"("\\\"\\")", R"({"k\"":[1,{}]})",
        R"("\u005c\\\\")", R"([[[]]])", R"(-1.5e3)", R"("中文\n")", std::string(130, 'x'),
    };
    for (std::size_t shift = 0; shift < 70; ++shift) {
        for (const std::string& piece : pieces) {
            const std::string filler = "\"" + std::string(shift, ' ') + "\"";
            const std::string inner =
                piece.front() == 'x' ? "\"" + piece + "\"" : piece;  // a long string
            for (const std::string& text :
                 {"[" + filler + "," + inner + "," + inner + "]",
                  "{\"a\":" + filler + ",\"b\":[" + inner + "],\"c\":" + inner + "}"}) {
                SCOPED_TRACE(text);
                ASSERT_TRUE(parse(text).has_value());
                EXPECT_EQ(value_size(text + ",[1]}"), text.size());
                // Cut short, the container runs to the end of the text.
                EXPECT_EQ(value_size(text.substr(0, text.size() - 1)), text.size() - 1);
            }
        }
    }
}

}  // namespace
}  // namespace velnara::json::raw
