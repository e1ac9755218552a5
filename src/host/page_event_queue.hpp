#pragma once
// The events waiting for one page that has not yet taken the last one handed
// to it. A page whose script thread takes one call per event spends its time
// taking calls instead of drawing when events come faster than it draws: a
// streamed answer's pieces (TextPiece) wait here and the pieces of one text
// that lie next to each other become one event, whose text is theirs in
// order. Nothing is reordered and nothing dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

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

    // Queues an event as it was sent.
    void push(std::string_view name, std::string payload);
    // Queues a piece of a text. It joins the last queued event when that one
    // is a piece with the same name and the same head: its text is appended,
    // written as it would be alone.
    void push_piece(std::string_view name, TextPiece piece);

    bool empty() const { return entries_.empty(); }
    // Whether a bound is passed and the queue must be taken now.
    bool full() const;
    std::size_t size() const { return entries_.size(); }

    // Hands out everything queued, in order, and leaves the queue empty.
    std::vector<QueuedEvent> take();

  private:
    struct Entry {
        std::string name;
        std::string payload;        // the JSON text, whole at every moment
        std::size_t head_size = 0;  // pieces: the head's length, at the front of `payload`
        bool piece = false;
    };

    Limits limits_;
    std::vector<Entry> entries_;
    // The bytes pushed, each piece counted as its payload would be alone.
    std::size_t bytes_ = 0;
};

}  // namespace velnara::host
