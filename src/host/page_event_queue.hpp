#pragma once
// The events waiting for one page that has not yet taken the last one handed
// to it. A page whose script thread takes one call per event spends its time
// taking calls instead of drawing when events come faster than it draws: a
// streamed answer's pieces (events sent with EventJoin::TextPieces) wait here
// and the pieces of one text that lie next to each other become one event,
// whose text is theirs in order. Nothing is reordered and nothing dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "json/value.hpp"

namespace velnara::host {

struct QueuedEvent {
    std::string name;
    std::string payload;  // JSON text
    friend bool operator==(const QueuedEvent&, const QueuedEvent&) = default;
};

class PageEventQueue {
  public:
    struct Limits {
        // Past either bound what waits goes to the page at once, so the host
        // holds at most this much for a page that is slow to take events.
        std::size_t bytes = std::size_t{1} << 20;
        std::size_t events = 64;
    };

    PageEventQueue() = default;
    explicit PageEventQueue(Limits limits) : limits_(limits) {}

    // Queues an event. A piece of text (TextPieces, with an object payload
    // holding one string member "text") joins the last queued event when that
    // one is a piece with the same name whose payload differs only in its text.
    void push(std::string_view name, std::string payload, EventJoin join);

    bool empty() const { return entries_.empty(); }
    // Whether a bound is passed and the queue must be taken now.
    bool full() const;
    std::size_t size() const { return entries_.size(); }

    // Hands out everything queued, in order, and leaves the queue empty.
    std::vector<QueuedEvent> take();

  private:
    struct Entry {
        std::string name;
        std::string payload;                // the text as sent, while the event is alone
        std::optional<json::Value> parsed;  // pieces: the payload, once read
        bool piece = false;
        bool joined = false;  // the payload text is stale: write `parsed`
    };

    // The payload of a piece as an object with one string member "text", or none.
    static std::optional<json::Value> read_piece(std::string_view payload);
    static bool same_but_text(const json::Value& a, const json::Value& b);

    Limits limits_;
    std::vector<Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace velnara::host
