#pragma once
// The text/event-stream reader of streamed replies, by the rules browsers use
// for server-sent events: lines end in CR LF, LF or CR (also when the pair is
// split between two reads), a byte order mark at the very start is skipped,
// "field: value" with or without the space, lines starting with ":" are
// comments, several data lines join with line feeds, and an event is
// dispatched at its blank line only, so one still open when the body ends is
// dropped. The body must be valid UTF-8; an id unfit for a header value is
// refused; a line or an event's data beyond the size limit is refused, so a
// broken endpoint cannot make the reader hold unbounded memory. After any
// failure the reader yields nothing more.
//
// Each byte is looked at once for line ends and once for UTF-8: an unfinished
// line is not scanned again when more of it arrives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/large_blocks.hpp"

namespace velnara::ai {

struct SseEvent {
    std::string type = "message";        // the "event" field
    std::string data;                    // the data lines, joined by line feeds
    std::string last_event_id;           // the "id" field in force when dispatched
    std::optional<std::uint64_t> retry;  // a "retry" field of digits only, in this event
};

struct SseItem {
    enum class Kind : std::uint8_t { Event, InvalidUtf8, InvalidLastEventId, TooLarge };
    Kind kind = Kind::Event;
    SseEvent event;
};

// An event as the reader holds it: the views stay valid until the next call
// of feed(), next() or next_view() on the reader that gave it.
struct SseEventView {
    std::string_view type = "message";
    std::string_view data;
    std::string_view last_event_id;
    std::optional<std::uint64_t> retry;
};

struct SseItemView {
    SseItem::Kind kind = SseItem::Kind::Event;
    SseEventView event;
};

// Far above any event a model streams.
inline constexpr std::size_t sse_size_limit = std::size_t{64} << 20;

// Who checks that an event's data is UTF-8: the reader here, or the one it
// hands events to (ByReader), which then refuses data that is not as it
// would an invalid body. A reader that validates the data anyway, as the
// JSON check of a reply chunk does, spares the second pass over each byte.
enum class SseDataCheck : std::uint8_t { ByDecoder, ByReader };

class SseDecoder {
  public:
    explicit SseDecoder(std::size_t size_limit = sse_size_limit,
                        SseDataCheck data_check = SseDataCheck::ByDecoder)
        : limit_(size_limit), data_check_(data_check) {}

    // Adds body bytes; events are taken out with next() or next_view().
    void feed(std::string_view bytes);
    // Where body bytes may be appended instead of feeding them, saving a
    // copy; valid until the next call on the reader.
    platform::ByteString& input();
    // The next event or failure from what was fed, or nothing until more comes.
    std::optional<SseItem> next();
    // The same without copying the event out: a single data line stays where
    // it arrived.
    std::optional<SseItemView> next_view();
    // The reader has failed and yields nothing more.
    bool closed() const { return closed_; }

  private:
    std::optional<SseItem::Kind> line(std::string_view text);
    SseItem::Kind fail(SseItem::Kind kind);

    // Large blocks: a line many megabytes long costs the same per byte as a short one.
    platform::ByteString buffer_;
    std::size_t pos_ = 0;   // where the unread text begins
    std::size_t scan_ = 0;  // how far the current line was searched for its end
    std::size_t limit_;
    SseDataCheck data_check_;
    bool started_ = false;  // past the place where a byte order mark may stand
    bool skip_lf_ = false;  // the last line ended in CR: a leading LF belongs to it
    bool closed_ = false;
    std::string type_;
    // The event's data: its only line so far stays in buffer_ (data_view_);
    // a second line moves it to data_.
    platform::ByteString data_;
    std::size_t data_view_at_ = 0;
    std::size_t data_view_size_ = 0;
    bool data_in_view_ = false;
    bool has_data_ = false;
    std::size_t data_size_ = 0;  // counted as lines, each with its line feed
    std::string last_event_id_;
    std::optional<std::uint64_t> retry_;
    // The event last handed out, kept until the next call.
    std::string event_type_;
    platform::ByteString event_data_;
    std::string event_id_;
};

}  // namespace velnara::ai
