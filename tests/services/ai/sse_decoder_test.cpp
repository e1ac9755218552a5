/*
 * Checks the decoder that turns a server-sent event body, arriving in pieces of any size, into
 * events or a failure. The tests feed bytes and take items with next until it has none. The main
 * table is decoded at several piece sizes and must give the same items each time, which covers
 * line ends, byte order marks and characters cut between two reads. The others cover who checks
 * the encoding of data, the closing of the decoder after a failure, and the size limit, with lines
 * long enough to need many reads.
 */
#include "services/ai/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnara::ai {
namespace {

// One line per item: "event|data|id|retry" or the failure's name.
std::vector<std::string> decode(std::string_view body, std::size_t piece) {
    SseDecoder decoder;
    std::vector<std::string> out;
    // Called after each feed, so items are taken between reads and a failure lands in the list
    // behind the events that came before it.
    auto drain = [&] {
        while (auto item = decoder.next()) {
            switch (item->kind) {
                case SseItem::Kind::Event: {
                    const SseEvent& e = item->event;
                    // A missing retry becomes "-", which keeps it apart from a retry of 0.
                    out.push_back(e.type + "|" + e.data + "|" + e.last_event_id + "|" +
                                  (e.retry ? std::to_string(*e.retry) : "-"));
                    break;
                }
                case SseItem::Kind::InvalidUtf8:
                    out.push_back("invalid-utf8");
                    break;
                case SseItem::Kind::InvalidLastEventId:
                    out.push_back("invalid-id");
                    break;
                case SseItem::Kind::TooLarge:
                    out.push_back("too-large");
                    break;
            }
        }
    };
    // piece has to be at least 1, or the position never moves on. The last substr is shortened to
    // the bytes that remain.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        decoder.feed(body.substr(at, piece));
        drain();
    }
    return out;
}

struct Case {
    const char* name;
    // A std::string because one body contains a NUL. That row needs the s suffix as well, or the
    // body would end at the NUL.
    std::string body;
    std::vector<std::string> items;
};

using namespace std::string_literals;

TEST(SseDecoder, DecodesTheSameWhereverTheReadsSplitTheBody) {
    // Type, data and retry last for one event, while the id carries over: after delta with id 7
    // and retry 1500 comes "message|y|7|-". A block without data gives no event but still resets
    // the type and the retry, so "retry: 5" on its own does not reach x, and "event: ping" does
    // not rename the event after it. Where a row fails, the events before the failure are still
    // given and nothing follows it.
    const std::vector<Case> cases = {
        {"lf", "data: a\n\ndata: b\n\n", {"message|a||-", "message|b||-"}},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"message|a||-", "message|b||-"}},
        {"cr", "data: a\r\rdata: b\r\r", {"message|a||-", "message|b||-"}},
        {"mixed ends", "data: a\r\n\rdata: b\n\r\n", {"message|a||-", "message|b||-"}},
        {"bom skipped once",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {"message|a||-"}},
        {"second bom is part of the field name",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "data: a\n\n",
         {}},
        {"space after colon optional",
         "data:a\n\ndata: b\n\ndata:  c\n\n",
         {"message|a||-", "message|b||-", "message| c||-"}},
        {"multi-line data", "data: one\ndata:\ndata: three\n\n", {"message|one\n\nthree||-"}},
        {"empty data line dispatches empty data", "data\n\n", {"message|||-"}},
        {"comments and blank lines alone dispatch nothing", ": hello\n\n\n:x\n\n", {}},
        {"event, id and retry fields",
         "event: delta\nid: 7\nretry: 1500\ndata: x\n\ndata: y\n\n",
         {"delta|x|7|1500", "message|y|7|-"}},
        {"non-digit retry ignored", "retry: 15s\ndata: x\n\n", {"message|x||-"}},
        {"retry alone before an event",
         "retry: 5\n\ndata: x\n\nretry: 6\ndata: y\n\ndata: z\n\n",
         {"message|x||-", "message|y||6", "message|z||-"}},
        {"colons in the value", "data:a:b\n\ndata: :c\n\n", {"message|a:b||-", "message|:c||-"}},
        {"id with NUL ignored",
         "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
         {"message|a|1|-", "message|b|1|-"}},
        {"event without data dispatches nothing", "event: ping\n\ndata: a\n\n", {"message|a||-"}},
        {"unknown fields ignored", "foo: bar\ndata: a\n\n", {"message|a||-"}},
        {"unfinished event dropped at end of body", "data: a\n\ndata: b\n", {"message|a||-"}},
        {"invalid UTF-8 closes the reader",
         "data: a\n\ndata: \xC3\x28\n\ndata: b\n\n",
         {"message|a||-", "invalid-utf8"}},
        {"unfit id closes the reader",
         "id: a\x01"
         "b\ndata: x\n\ndata: y\n\n",
         {"invalid-id"}},
        {"utf-8 split across reads",
         "data: \xE4\xBD\xA0\xE5\xA5\xBD\n\n",
         {"message|\xE4\xBD\xA0\xE5\xA5\xBD||-"}},
    };
    for (const Case& c : cases) {
        // Reads of one byte cut every CRLF, byte order mark and multi-byte character in the table,
        // and the last size hands over the body in a single read.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.body.size()}) {
            EXPECT_EQ(decode(c.body, piece), c.items)
                << c.name << ", reads of " << piece << " bytes";
        }
    }
}

TEST(SseDecoder, DataLeftToTheReaderIsHandedOutUncheckedAndEverythingElseIsChecked) {
    // The reader checks data itself: it gets the bytes as they came.
    SseDecoder decoder(sse_size_limit, SseDataCheck::ByReader);
    // Both blocks arrive in one feed, yet the first event is still handed out: the bad comment
    // behind it is reported only when its turn comes.
    decoder.feed("data: \xC3\x28\n\n: \xFF\ndata: b\n\n");
    auto first = decoder.next();
    ASSERT_TRUE(first && first->kind == SseItem::Kind::Event);
    EXPECT_EQ(first->event.data, "\xC3\x28");
    auto second = decoder.next();  // the comment is not UTF-8
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, SseItem::Kind::InvalidUtf8);
    // The "data: b" line after the bad comment is lost, since the failure closed the decoder.
    EXPECT_FALSE(decoder.next());
}

TEST(SseDecoder, YieldsNothingAfterAFailure) {
    SseDecoder decoder;
    decoder.feed("data: \xFF\n\n");
    ASSERT_EQ(decoder.next()->kind, SseItem::Kind::InvalidUtf8);
    EXPECT_TRUE(decoder.closed());
    // Feeding a closed decoder is allowed, but even a well-formed event no longer comes out.
    decoder.feed("data: fine\n\n");
    EXPECT_FALSE(decoder.next().has_value());
}

TEST(SseDecoder, RefusesALineOrAnEventBeyondTheSizeLimit) {
    struct Limited {
        const char* name;
        std::string body;
        std::vector<std::string> items;
    };
    // A limit of 16 bytes: a line may hold 16, an event's data 15 and its line feed.
    const std::vector<Limited> cases = {
        {"line at the limit", "data: 0123456789\n\n", {"message|0123456789||-"}},
        {"line over the limit", "data: 0123456789A\n\n", {"too-large"}},
        {"unterminated line over the limit", "data: 0123456789ABCDEFGHIJ", {"too-large"}},
        {"comment over the limit", ": 0123456789ABCDEF\ndata: a\n\n", {"too-large"}},
        {"data lines adding up past the limit",
         "data: 01234\ndata: 56789\ndata: ABCD\n\n",
         {"too-large"}},
        {"events each within the limit",
         "data: 01234\ndata: 5678\n\ndata: 0123456789\n\n",
         {"message|01234\n5678||-", "message|0123456789||-"}},
    };
    // "data: 0123456789" is 6 + 10 = 16 bytes and passes, and one more character makes 17. The
    // three data lines count 6 + 6 + 5 = 17 with their line feeds, so their event is refused
    // although each line is short. The two events of the last row count 11 each, 22 together, and
    // pass because the count starts again with each event. A line that has not ended yet is
    // refused too, without waiting for its end.
    for (const Limited& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.body.size()}) {
            SseDecoder decoder(16);
            std::vector<std::string> out;
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                decoder.feed(std::string_view(c.body).substr(at, piece));
                while (auto item = decoder.next()) {
                    // Only the data is taken from the item, as no row here sets a type, an id or a
                    // retry.
                    out.push_back(item->kind == SseItem::Kind::Event
                                      ? "message|" + item->event.data + "||-"
                                  : item->kind == SseItem::Kind::TooLarge ? "too-large"
                                                                          : "other");
                }
            }
            EXPECT_EQ(out, c.items) << c.name << ", reads of " << piece << " bytes";
            if (c.items == std::vector<std::string>{"too-large"}) {
                EXPECT_TRUE(decoder.closed()) << c.name;
            }
        }
    }
}

TEST(SseDecoder, ReadsALongLineArrivingInManyReads) {
    // The line's end is searched only in what arrived since the last call;
    // the line outgrows the heap's blocks into mapped ones on the way.
    SseDecoder decoder;
    std::string payload(5 << 20, 'x');
    // The letters set every 4099 bytes vary with their position, so stretches that changed places
    // while the line was being gathered would show. A run of x alone would hide that.
    for (std::size_t i = 0; i < payload.size(); i += 4099)
        payload[i] = static_cast<char>('a' + i % 26);
    const std::string body = "data: " + payload + "\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 4093) {
        decoder.feed(std::string_view(body).substr(at, 4093));
        // The last four bytes are the two CRLF pairs. A read that stops before them has brought no
        // line end, so nothing may come out yet. For a read that goes further next is not called,
        // which leaves the event for the call after the loop.
        if (at + 4093 < body.size() - 4) {
            EXPECT_FALSE(decoder.next().has_value());
        }
    }
    auto item = decoder.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->kind, SseItem::Kind::Event);
    EXPECT_EQ(item->event.data, payload);
}

TEST(SseDecoder, ALineLongerThanALargeBlockIsReadWholeOrRefusedAtTheLimit) {
    // Past a large block the line takes its room at once, measured from
    // wherever it starts in what was read.
    constexpr std::size_t limit = std::size_t{3} << 20;
    struct Long {
        const char* name;
        std::size_t before;  // bytes of an event read just before the line
        std::size_t size;    // the line's data
        bool refused;
    };
    // The sizes lie half a MiB to either side of the 3 MiB limit: (5 << 20) / 2 is 2.5 MiB and (7
    // << 20) / 2 is 3.5 MiB. The 10 bytes before the line make it start away from the beginning of
    // what was read.
    for (const Long& c : {Long{"within the limit", 0, (5u << 20) / 2, false},
                          Long{"within the limit, after another event", 10, (5u << 20) / 2, false},
                          Long{"past the limit", 0, (7u << 20) / 2, true},
                          Long{"past the limit, after another event", 10, (7u << 20) / 2, true}}) {
        std::string data(c.size, 'y');
        data[c.size / 2] = 'z';
        const std::string first = "data: " + std::string(c.before, 'f') + "\n\n";
        const std::string body = (c.before > 0 ? first : "") + "data: " + data + "\n\n";
        SseDecoder decoder(limit);
        std::vector<std::string> out;
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            decoder.feed(std::string_view(body).substr(at, 65536));
            while (auto item = decoder.next()) {
                // The long data is replaced by a short name, which keeps a failed comparison from
                // printing megabytes.
                out.push_back(item->kind == SseItem::Kind::TooLarge ? "too-large"
                              : item->event.data == data            ? "the line"
                                                                    : item->event.data);
            }
        }
        std::vector<std::string> expected;
        // The short event has to come out even when the line after it is refused.
        if (c.before > 0)
            expected.push_back(std::string(c.before, 'f'));
        expected.push_back(c.refused ? "too-large" : "the line");
        EXPECT_EQ(out, expected) << c.name;
    }
}

}  // namespace
}  // namespace velnara::ai
