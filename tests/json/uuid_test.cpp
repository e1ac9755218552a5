/*
 * Checks reading, writing and generating UUIDs. Accepted spellings must all come back in one
 * lower-case hyphenated form, refused ones must give an error message that is itself valid UTF-8,
 * and generated ids must be distinct and carry the version 4 marks.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/parser.hpp"
#include "json/uuid.hpp"

namespace velnara::json {
namespace {

TEST(Uuid, AcceptsTheFourFormsAndWritesLowerCase) {
    const char* expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text :
         {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error();
        EXPECT_EQ(id->to_string(), expected) << text;
    }
}

TEST(Uuid, RefusesOtherTexts) {
    // Several of these are near misses. The urn prefix needs the hyphenated form, and the last
    // text has 36 characters and four hyphens, but in the wrong places.
    for (const char* text :
         {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg",
          "67e55044_10b1_426f_9247_bb680e5fe0c8", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
          "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1426f-9247-bb680e5fe0c8-"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Uuid, FaultMessagesStayText) {
    // A byte of a longer character where a hyphen or digit belongs is shown
    // escaped, never cut out raw: the message would no longer be UTF-8.
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions count bytes from 1: eight digits precede the fault at 9. The first literal is
    // split because a hex escape would otherwise swallow the digits after it.
    const Case cases[] = {
        {"67e55044\xc3\xa9"
         "0b1-426f-9247-bb680e5fe0c8",
         "invalid group: expected `-` at 9, found `\\xc3`"},
        {"67e550\xc3\xa9"
         "-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected a hexadecimal digit or `-`, found `\\xc3` at 7"},
        {"67e55044\t10b1-426f-9247-bb680e5fe0c8",
         "invalid group: expected `-` at 9, found `\\x09`"},
    };
    for (const Case& c : cases) {
        auto id = Uuid::parse(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error(), c.message);
        EXPECT_TRUE(valid_utf8(id.error())) << id.error();
    }
}

TEST(Uuid, GeneratesDistinctVersion4Ids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string s = Uuid::generate_v4().to_string();
        // Index 14 is the first digit of the third group, the version; index 19 opens the fourth
        // group, where the variant bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
        seen.insert(s);
    }
    // The set drops duplicates, so a single repeated id would make it smaller than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velnara::json
