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
const std::string d = "chat://delta";

domain::ChatDeltaEvent delta(const json::Uuid& request, domain::DeltaKind kind, std::string text) {
    return domain::ChatDeltaEvent{request, session, kind, std::move(text)};
}

// What the page is handed for a delta alone: the payload the sink writes.
std::string content(std::string text, const json::Uuid& request = request_a) {
    return domain::serialize_chat_event(
        delta(request, domain::DeltaKind::Content, std::move(text)));
}
std::string reasoning(std::string text) {
    return domain::serialize_chat_event(
        delta(request_a, domain::DeltaKind::Reasoning, std::move(text)));
}
std::string completed() {
    return domain::serialize_chat_event(
        domain::ChatCompletedEvent{request_a, session, "whole answer", ""});
}

// An event as it is pushed: a piece (its head and text) or an event as sent
// (its payload in `head`).
struct Push {
    std::string name;
    std::string head;
    std::string text;
    bool piece = true;

    void into(PageEventQueue& queue) const {
        if (piece)
            queue.push_piece(name, TextPiece{head, text});
        else
            queue.push(name, head);
    }
};

// A delta as the sink hands it over.
Push piece(std::string text, const json::Uuid& request = request_a,
           domain::DeltaKind kind = domain::DeltaKind::Content) {
    const domain::ChatDeltaEvent event = delta(request, kind, std::move(text));
    return Push{d, std::string(domain::chat_delta_head(event)), event.text};
}
Push reasoning_piece(std::string text) {
    return piece(std::move(text), request_a, domain::DeltaKind::Reasoning);
}
Push sent(std::string name, std::string payload) {
    return Push{std::move(name), std::move(payload), {}, false};
}

TEST(PageEventQueue, JoinsOnlyAdjacentPiecesOfOneTextAndKeepsTheOrder) {
    struct Case {
        const char* what;
        std::vector<Push> pushes;
        std::vector<QueuedEvent> expected;
    };
    const Case cases[] = {
        {"pieces of one request's answer become one longer delta, written as the sink writes one",
         {piece("a"), piece("b"), piece("c")},
         {{d, content("abc")}}},
        {"another request's piece between them keeps all three apart",
         {piece("a"), piece("b", request_b), piece("c")},
         {{d, content("a")}, {d, content("b", request_b)}, {d, content("c")}}},
        {"reasoning between content pieces keeps them apart, runs of each join",
         {piece("a"), reasoning_piece("r1"), reasoning_piece("r2"), piece("b")},
         {{d, content("a")}, {d, reasoning("r1r2")}, {d, content("b")}}},
        {"an event that is no piece is a wall between pieces",
         {piece("a"), sent("chat://completed", completed()), piece("b")},
         {{d, content("a")}, {"chat://completed", completed()}, {d, content("b")}}},
        {"events sent as they are never join and stay as sent, byte for byte",
         {sent(d, content("a")), sent(d, content("b")), piece("c"), sent(d, "not json"),
          sent(d, "not json")},
         {{d, content("a")},
          {d, content("b")},
          {d, content("c")},
          {d, "not json"},
          {d, "not json"}}},
        {"pieces of another event name do not join these",
         {piece("a"), Push{"other://piece", piece("b").head, "b"}},
         {{d, content("a")}, {"other://piece", content("b")}}},
        {"the heads must be the same, byte for byte",
         {Push{d, R"({"id":1,"text":)", "a"}, Push{d, R"({"id":2,"text":)", "b"},
          Push{d, R"({"id":2, "text":)", "c"}, Push{d, R"({"id":2, "text":)", "d"}},
         {{d, R"({"id":1,"text":"a"})"},
          {d, R"({"id":2,"text":"b"})"},
          {d, R"({"id":2, "text":"cd"})"}}},
    };
    for (const Case& c : cases) {
        PageEventQueue queue;
        for (const Push& p : c.pushes)
            p.into(queue);
        EXPECT_EQ(queue.take(), c.expected) << c.what;
        EXPECT_TRUE(queue.empty()) << c.what;
    }
}

TEST(PageEventQueue, JoinedTextIsWhatThePageReadsFromThePiecesOneByOne) {
    // Characters outside the BMP, quotes, backslashes, control characters,
    // line separators and markup; and bytes that are not UTF-8, a character
    // cut between two pieces included: each piece is written as it would be
    // alone, so the page reads exactly the texts it would read from them.
    const std::vector<std::vector<std::string>> runs = {
        {"\xF0\x9F\x98\x80", " \"q\" \\", "\xE2\x80\xA8\n</", "script>", "", "\xE4\xB8\xAD",
         "\x01\t\x1F"},
        {"a\xE4\xB8", "\xAD", "\xFF", "\xC3", "\xA9"},
    };
    for (const std::vector<std::string>& texts : runs) {
        PageEventQueue queue;
        std::string read_one_by_one;
        for (const std::string& t : texts) {
            piece(t).into(queue);
            auto alone = json::parse(content(t));
            ASSERT_TRUE(alone);
            read_one_by_one += alone->find("text")->as_string();
        }
        auto out = queue.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].payload, content(read_one_by_one));
        auto joined = json::parse(out[0].payload);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->find("text")->as_string(), read_one_by_one);
    }
}

TEST(PageEventQueue, IsFullPastEitherBoundAndEmptyAgainOnceTaken) {
    // By size: joined pieces count with all their bytes.
    PageEventQueue by_size(PageEventQueue::Limits{.bytes = 1000, .events = 64});
    int pushed = 0;
    while (!by_size.full()) {
        piece(std::string(100, 'x')).into(by_size);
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
        (i % 2 == 0 ? piece("a") : reasoning_piece("b")).into(by_count);
        EXPECT_FALSE(by_count.full()) << i;
    }
    piece("c").into(by_count);  // joins the last
    EXPECT_FALSE(by_count.full());
    reasoning_piece("d").into(by_count);
    EXPECT_TRUE(by_count.full());
    EXPECT_EQ(by_count.take().size(), 4u);
    EXPECT_FALSE(by_count.full());
}

}  // namespace
}  // namespace velnara::host
