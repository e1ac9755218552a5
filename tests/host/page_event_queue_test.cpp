// The queue of events waiting for a page: which pieces of text join, that
// nothing is reordered or altered, and its bounds.

#include "host/page_event_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/chat_records.hpp"
#include "json/parser.hpp"

namespace velnara::host {
namespace {

const json::Uuid request_a = *json::Uuid::parse("11111111-2222-4333-8444-555555555555");
const json::Uuid request_b = *json::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
const json::Uuid session = *json::Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");

std::string delta(const json::Uuid& request, domain::DeltaKind kind, std::string text) {
    return domain::serialize_chat_event(domain::ChatDeltaEvent{request, session, kind, text});
}
std::string content(std::string text, const json::Uuid& request = request_a) {
    return delta(request, domain::DeltaKind::Content, std::move(text));
}
std::string reasoning(std::string text) {
    return delta(request_a, domain::DeltaKind::Reasoning, std::move(text));
}
std::string completed() {
    return domain::serialize_chat_event(
        domain::ChatCompletedEvent{request_a, session, "whole answer", ""});
}

constexpr auto piece = EventJoin::TextPieces;
constexpr auto never = EventJoin::Never;

struct Push {
    std::string name;
    std::string payload;
    EventJoin join;
};

TEST(PageEventQueue, JoinsOnlyAdjacentPiecesOfOneTextAndKeepsTheOrder) {
    struct Case {
        const char* what;
        std::vector<Push> pushes;
        std::vector<QueuedEvent> expected;
    };
    const std::string d = "chat://delta";
    const Case cases[] = {
        {"pieces of one request's answer become one longer delta, written as the sink writes one",
         {{d, content("a"), piece}, {d, content("b"), piece}, {d, content("c"), piece}},
         {{d, content("abc")}}},
        {"another request's piece between them keeps all three apart",
         {{d, content("a"), piece}, {d, content("b", request_b), piece}, {d, content("c"), piece}},
         {{d, content("a")}, {d, content("b", request_b)}, {d, content("c")}}},
        {"reasoning between content pieces keeps them apart, runs of each join",
         {{d, content("a"), piece},
          {d, reasoning("r1"), piece},
          {d, reasoning("r2"), piece},
          {d, content("b"), piece}},
         {{d, content("a")}, {d, reasoning("r1r2")}, {d, content("b")}}},
        {"an event that is no piece is a wall between pieces",
         {{d, content("a"), piece},
          {"chat://completed", completed(), never},
          {d, content("b"), piece}},
         {{d, content("a")}, {"chat://completed", completed()}, {d, content("b")}}},
        {"events sent as they are never join, even with payloads alike but for the text",
         {{d, content("a"), never}, {d, content("b"), never}, {d, content("c"), piece}},
         {{d, content("a")}, {d, content("b")}, {d, content("c")}}},
        {"pieces of another event name do not join these",
         {{d, content("a"), piece}, {"other://piece", content("b"), piece}},
         {{d, content("a")}, {"other://piece", content("b")}}},
        {"payloads that are not one text's pieces stay as sent, byte for byte",
         {{d, "not json", piece},
          {d, "not json", piece},
          {d, R"({"text":1})", piece},
          {d, R"({"text":1})", piece},
          {d, R"({"n":1})", piece},
          {d, R"({"n":1})", piece},
          {d, R"({"text":"a","text":"b"})", piece},
          {d, R"({"text":"a","text":"b"})", piece},
          {d, R"(["text"])", piece},
          {d, R"(["text"])", piece}},
         {{d, "not json"},
          {d, "not json"},
          {d, R"({"text":1})"},
          {d, R"({"text":1})"},
          {d, R"({"n":1})"},
          {d, R"({"n":1})"},
          {d, R"({"text":"a","text":"b"})"},
          {d, R"({"text":"a","text":"b"})"},
          {d, R"(["text"])"},
          {d, R"(["text"])"}}},
        {"a piece left alone keeps its text as sent (escapes included)",
         {{d, R"({"text":"\u00e9\/"})", piece}, {"x", "1", never}},
         {{d, R"({"text":"\u00e9\/"})"}, {"x", "1"}}},
        {"other members must be equal and in the same order",
         {{d, R"({"id":1,"text":"a"})", piece},
          {d, R"({"text":"b","id":1})", piece},
          {d, R"({"text":"c","id":2})", piece}},
         {{d, R"({"id":1,"text":"a"})"},
          {d, R"({"text":"b","id":1})"},
          {d, R"({"text":"c","id":2})"}}},
    };
    for (const Case& c : cases) {
        PageEventQueue queue;
        for (const Push& p : c.pushes)
            queue.push(p.name, p.payload, p.join);
        EXPECT_EQ(queue.take(), c.expected) << c.what;
        EXPECT_TRUE(queue.empty()) << c.what;
    }
}

TEST(PageEventQueue, JoinedTextIsTheConcatenationOfThePiecesWhateverTheirCharacters) {
    // Characters outside the BMP (escaped by some writers as surrogate
    // pairs), quotes, backslashes, line separators and markup: the page reads
    // exactly the pieces' texts in order.
    const std::vector<std::string> texts = {"\xF0\x9F\x98\x80", " \"q\" \\", "\xE2\x80\xA8\n</",
                                            "script>",          "",          "\xE4\xB8\xAD"};
    PageEventQueue queue;
    std::string whole;
    for (const std::string& t : texts) {
        queue.push("chat://delta", content(t), piece);
        whole += t;
    }
    queue.push("chat://delta", R"({"text":"\ud83d\ude00"})", piece);
    queue.push("chat://delta", R"({"text":"\u00e9"})", piece);
    auto out = queue.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload, content(whole));
    auto escaped = json::parse(out[1].payload);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->find("text")->as_string(), "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(PageEventQueue, IsFullPastEitherBoundAndEmptyAgainOnceTaken) {
    // By size: joined pieces count with all their bytes.
    PageEventQueue by_size(PageEventQueue::Limits{.bytes = 1000, .events = 64});
    int pushed = 0;
    while (!by_size.full()) {
        by_size.push("chat://delta", content(std::string(100, 'x')), piece);
        ++pushed;
        ASSERT_LT(pushed, 100);
    }
    EXPECT_EQ(by_size.size(), 1u);
    EXPECT_EQ(pushed, 1000 / static_cast<int>(content(std::string(100, 'x')).size()) + 1);
    auto joined = by_size.take();
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].payload, content(std::string(100 * pushed, 'x')));
    EXPECT_FALSE(by_size.full());
    EXPECT_TRUE(by_size.empty());

    // By count: pieces that cannot join (alternating kinds).
    PageEventQueue by_count(PageEventQueue::Limits{.bytes = 1 << 20, .events = 4});
    for (int i = 0; i < 3; ++i) {
        by_count.push("chat://delta", i % 2 == 0 ? content("a") : reasoning("b"), piece);
        EXPECT_FALSE(by_count.full()) << i;
    }
    by_count.push("chat://delta", content("c"), piece);  // joins the last
    EXPECT_FALSE(by_count.full());
    by_count.push("chat://delta", reasoning("d"), piece);
    EXPECT_TRUE(by_count.full());
    EXPECT_EQ(by_count.take().size(), 4u);
    EXPECT_FALSE(by_count.full());
}

}  // namespace
}  // namespace velnara::host
