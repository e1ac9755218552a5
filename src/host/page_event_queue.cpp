/*
 * Holds events for a page until take() hands them over in order, merging a text piece into the
 * last entry when both belong to the same text. A running byte count and the number of entries
 * decide when the queue is full.
 */
#include "host/page_event_queue.hpp"

#include <utility>

#include "json/writer.hpp"

namespace velnara::host {

void PageEventQueue::push(std::string_view name, std::string payload) {
    bytes_ += payload.size();
    entries_.push_back(Entry{std::string(name), std::move(payload), 0, false});
}

void PageEventQueue::push_piece(std::string_view name, TextPiece piece) {
    if (!entries_.empty()) {
        Entry& last = entries_.back();
        const std::string_view payload = last.payload;
        // Comparing only with the last entry keeps the order. The size check stops a shorter head
        // that merely begins the stored one from matching.
        if (last.piece && last.name == name && last.head_size == piece.head.size() &&
            payload.starts_with(piece.head)) {
            // `..."text":"abc"}` becomes `..."text":"abc` + `"def"` + `}`,
            // less the quote between them: the texts as each is written alone.
            last.payload.resize(last.payload.size() - 2);
            const std::size_t at = last.payload.size();
            json::append_escaped(last.payload, piece.text);
            const std::size_t written = last.payload.size() - at;
            last.payload.erase(at, 1);
            last.payload.push_back('}');
            // Counts the piece as if it stood alone: `abc` and `def` under the 8-byte head
            // `{"text":` count 28, though the joined payload has 17 bytes.
            bytes_ += piece.head.size() + written + 1;
            return;
        }
    }
    std::string payload = piece_payload(piece);
    bytes_ += payload.size();
    entries_.push_back(Entry{std::string(name), std::move(payload), piece.head.size(), true});
}

bool PageEventQueue::full() const {
    // Bytes must exceed their limit, while entries need only reach theirs.
    return bytes_ > limits_.bytes || entries_.size() >= limits_.events;
}

std::vector<QueuedEvent> PageEventQueue::take() {
    std::vector<QueuedEvent> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_)
        out.push_back(QueuedEvent{std::move(e.name), std::move(e.payload)});
    entries_.clear();
    // Reset together with the entries, so the next piece starts a new event with its own head.
    bytes_ = 0;
    return out;
}

}  // namespace velnara::host
