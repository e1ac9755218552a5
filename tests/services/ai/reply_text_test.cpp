/*
 * Checks how text and reasoning are pulled out of chat replies in JSON, both from whole replies
 * and from the chunks of a stream. Tables of JSON texts run through extract_text and
 * parse_chat_completion, and find_pointer is checked for its path rules. The stream tests build on
 * these: the one-shot chunk reader must agree with parsing the document and searching it.
 * StreamChunkReader, which lives across chunks, must in turn agree with a one-shot read of each
 * chunk.
 */
#include "services/ai/reply_text.hpp"

#include <gtest/gtest.h>

#include "json/parser.hpp"

namespace velnara::ai {
namespace {

json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to give
    // one. A text that fails to parse marks the test as failed and goes on with a default Value,
    // so the empty result is never dereferenced.
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

TEST(ReplyText, ExtractTextFollowsStringsListsAndObjects) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
    };
    // Strings are taken untrimmed, and an empty one counts as no text. List elements are joined
    // with nothing between them. In an object, content wins over text, and an empty member gives
    // way to the next: an empty text beside a value of "v" gives "v".
    const Case cases[] = {
        {R"("hi ")", "hi "},
        {R"("")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(42)", std::nullopt},
        {R"(true)", std::nullopt},
        {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
        {R"(["x","","y"])", "xy"},
        {R"([{"content":"c"}, 5, null])",
         "c"},  // an element without "text" goes through the object rule
        {R"([{"text":"","content":"fallback"}])", "fallback"},
        {R"([])", std::nullopt},
        {R"([""])", std::nullopt},
        {R"({"value":"v"})", "v"},
        {R"({"text":"","value":"v"})", "v"},
        {R"({"content":"c","text":"t"})", "c"},
        {R"({"content":[{"text":"deep"}]})", "deep"},
        {R"({"other":"x"})", std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value v = parsed(c.value);
        EXPECT_EQ(extract_text(&v), c.text) << c.value;
    }
    // The chunk test below passes what find returns straight in, so the null of a missing member
    // has to read as no text.
    EXPECT_EQ(extract_text(nullptr), std::nullopt);
}

TEST(ReplyText, NestingAsDeepAsTheReaderAllowsIsSearchedWithoutTrouble) {
    std::string text;
    // Each round opens one object and the braces added below close as many, so the string lies
    // under 126 objects and the search has to go down through all of them.
    for (int i = 0; i < 126; ++i)
        text += R"({"content":)";
    text += R"("bottom")";
    text += std::string(126, '}');
    const json::Value v = parsed(text);
    EXPECT_EQ(extract_text(&v), "bottom");
}

TEST(ReplyText, ParseChatCompletion) {
    struct Case {
        const char* reply;
        // Unset for a reply that must be refused.
        std::optional<ReplyTexts> texts;
        // Read only when texts is unset. The default serves the rows that have no usable text, and
        // the rows with an error member override it.
        AiErrorKind kind = AiErrorKind::InvalidResponse;
    };
    // Reasoning alone is enough for a reply to be accepted. An empty reasoning_content gives way
    // to reasoning, while a filled one wins over thinking: "rc" and "t" give "rc". An error member
    // turns the reply into an Api failure by its mere presence, even when it is null and a good
    // choice stands beside it. Choices may also be an object, whose member "0" then serves as the
    // first choice.
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":"answer"}}]})", ReplyTexts{"answer", ""}},
        {R"({"choices":[{"message":{"content":"","reasoning_content":"why"}}]})",
         ReplyTexts{"", "why"}},
        {R"({"choices":[{"message":{"reasoning_content":"","reasoning":"r"}}]})",
         ReplyTexts{"", "r"}},
        {R"({"choices":[{"message":{"reasoning_content":"rc","thinking":"t"}}]})",
         ReplyTexts{"", "rc"}},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})",
         ReplyTexts{"ab", ""}},
        {R"({"choices":{"0":{"message":{"content":"from an object"}}}})",
         ReplyTexts{"from an object", ""}},
        {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
        {R"({"choices":[{"message":{"content":7}}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"id":"x"})", std::nullopt},
        {R"({"error":null,"choices":[{"message":{"content":"ok"}}]})", std::nullopt,
         AiErrorKind::Api},
        {R"({"error":{"message":"quota"}})", std::nullopt, AiErrorKind::Api},
    };
    for (const Case& c : cases) {
        auto got = parse_chat_completion(parsed(c.reply));
        if (c.texts) {
            ASSERT_TRUE(got.has_value()) << c.reply;
            EXPECT_EQ(got->content, c.texts->content) << c.reply;
            EXPECT_EQ(got->reasoning, c.texts->reasoning) << c.reply;
        } else {
            ASSERT_FALSE(got.has_value()) << c.reply;
            EXPECT_EQ(got.error().kind, c.kind) << c.reply;
        }
    }
}

TEST(ReplyText, JsonPointer) {
    const json::Value v = parsed(R"({"a/b":{"m~n":[10,11]},"arr":[{"x":1}]})");
    // In a pointer ~1 stands for a slash and ~0 for a tilde within a name. The path therefore goes
    // to member "a/b", then to "m~n", then to index 1 of [10,11], which is 11.
    ASSERT_NE(find_pointer(v, "/a~1b/m~0n/1"), nullptr);
    EXPECT_EQ(*find_pointer(v, "/a~1b/m~0n/1"), json::Value::from_integer(11));
    // A list index takes no leading zero, must lie within the list, and may not be the dash that
    // names the place after the last element. Each of these finds nothing.
    EXPECT_EQ(find_pointer(v, "/arr/01"), nullptr);
    EXPECT_EQ(find_pointer(v, "/arr/1"), nullptr);
    EXPECT_EQ(find_pointer(v, "/arr/-"), nullptr);
    // The empty pointer gives the document itself and not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(find_pointer(v, ""), &v);
}

// The chunk reader agrees with reading the whole chunk into a document and
// searching it, on every shape a chunk can take.
TEST(ReplyText, StreamChunkReadsAsTheWholeDocumentWould) {
    // The rows state no expected value, as the loop works it out from the text, so a new shape
    // needs only its text here. Escaped and repeated member names, broken JSON and the empty
    // string are included because the two ways of reading must also agree on which member counts
    // and on what is refused.
    const char* const chunks[] = {
        R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})",
        R"( {"choices":[{"delta":{"content":"a\"b\\","reasoning_content":"r"}}]} )",
        R"({"choices":[{"delta":{"reasoning":"r1","thinking":"t","reasoning_content":""}}]})",
        R"({"choices":[{"delta":{"thinking":[{"text":"p"},{"text":"q"}]}}]})",
        R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}],"content":"dup"}}]})",
        R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})",
        R"({"choices":[{"delta":{"content":{"value":"v"}}}]})",
        R"({"choices":[{"delta":{"content":""}}]})",
        R"({"choices":[{"delta":{"content":5,"reasoning":null}}]})",
        R"({"choices":[{"delta":{"content":"\ud800 lone"}}]})",
        R"({"choices":[{"delta":"text"}]})",
        R"({"choices":[{"delta":{}},{"delta":{"content":"second"}}]})",
        R"({"choices":[]})",
        R"({"choices":{"0":{"delta":{"content":"not a list"}}}})",
        R"({"choices":[{"delta":{"content":"x"}}],"error":null})",
        R"({"error":{"message":"bad"}})",
        R"({"err\u006fr":1})",
        R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"second"}}]})",
        // Members of the same names off the way to the delta count for nothing.
        R"({"meta":{"choices":[{"delta":{"content":"inner"}}],"error":1},"choices":[{"delta":{"content":"top"}}]})",
        R"({"choices":[{"other":{"delta":{"content":"nested"}},"delta":{"content":"real"}}]})",
        R"({"choices":[{"delta":{"extra":{"content":"deep"},"content":"shallow"}}]})",
        R"({"choices":[[{"delta":{"content":"in a list"}}]]})",
        R"({"choices":[{"delta":[{"content":"list"}]}]})",
        R"({"choices":{"1":{"delta":{"content":"one"}},"0":{"delta":{"content":"zero"}}}})",
        R"([{"choices":[]}])",
        R"("just text")",
        R"(42)",
        R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
        R"({"choices":[{"delta":{"content":"x"}}])",
        R"({"choices":[{"delta":{"content":1e999}}]})",
        R"({"choices":[{"delta":{"content":"tab\tand\u4f60"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}",
        "",
    };
    for (const char* text : chunks) {
        std::optional<ChunkTexts> want;
        // The expected value is built the long way round. A text that does not parse leaves want
        // unset, so the chunk reader has to give nothing as well.
        if (auto doc = json::parse(text)) {
            want.emplace();
            // The error counts by presence, so "error":null sets the flag too.
            want->error = doc->is_object() && doc->find("error") != nullptr;
            if (const json::Value* delta = find_pointer(*doc, "/choices/0/delta");
                delta && delta->is_object()) {
                want->content = extract_text(delta->find("content"));
                want->reasoning = extract_reasoning(*delta);
            }
        }
        const std::optional<ChunkTexts> got = read_stream_chunk(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (!got)
            continue;
        EXPECT_EQ(got->error, want->error) << text;
        // Once an error is flagged the texts are not compared, so the chunk reader is free to
        // leave them out or fill them in.
        if (!want->error) {
            EXPECT_EQ(got->content, want->content) << text;
            EXPECT_EQ(got->reasoning, want->reasoning) << text;
        }
    }
}

// The chunks of one stream, read in turn by one reader, give what each gives
// read alone: those that differ from the last only in the changing string,
// and those that only seem to.
TEST(ReplyText, StreamChunksReadAsEachAlone) {
    // Order matters here: whatever the reader keeps from one chunk meets the next one. The plain
    // chunks placed after the odd ones, such as "x" after the repeated content member, show that a
    // chunk of another shape, or one that is refused, does not spoil the reading of its successor.
    const char* const chunks[] = {
        R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":" there \"q\" \u00e9\ud800"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":""}}]})",
        // Quotes at both ends, but not one string.
        R"({"choices":[{"index":0,"delta":{"content":"a","content":"b"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"a","content":"c"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"x"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"a"},"b":{"c"}}]})",
        "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xC3\x28\"}}]}",
        R"({"choices":[{"index":0,"delta":{"content":"ok"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"unterminated}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"y"  }}]})",
        "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"raw\ttab\"}}]}",
        R"({"choices":[{"index":0,"delta":{"content":"z"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"z"}}],"error":"x"})",
        R"({"choices":[{"index":0,"delta":{"content":"z"}}],"error":"y"})",
        // The changing string is the reasoning; the others stay where they are.
        R"({"choices":[{"delta":{"content":null,"reasoning_content":"r1","thinking":[]}}]})",
        R"({"choices":[{"delta":{"content":null,"reasoning_content":"r2","thinking":[]}}]})",
        R"({"choices":[{"delta":{"content":null,"reasoning_content":"r2 longer","thinking":[]}}]})",
        R"({"choices":[{"delta":{"content":null,"reasoning_content":"r3" ,"thinking":[]}}]})",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":6}}]})",
    };
    // One reader serves the whole table. A new one for each chunk would have nothing to carry
    // over, and the test would show nothing beyond the one-shot read.
    StreamChunkReader reader;
    for (const char* text : chunks) {
        const std::optional<ChunkMembers> want = read_stream_chunk_members(text);
        const std::optional<ChunkMembers> got = reader.read(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (!got)
            continue;
        EXPECT_EQ(got->error, want->error) << text;
        // Unlike in the test above, the members are compared even when an error is set.
        EXPECT_EQ(got->content, want->content) << text;
        // The three reasoning places are compared one by one, so a value that lands in the wrong
        // one is noticed.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(got->reasoning[i], want->reasoning[i]) << text;
    }
}

}  // namespace
}  // namespace velnara::ai
