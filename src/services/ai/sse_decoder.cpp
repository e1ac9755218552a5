#include "services/ai/sse_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/parser.hpp"

namespace velnara::ai {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Room past the size limit for the read that crosses it.
constexpr std::size_t long_line_slack = std::size_t{1} << 20;

// The id is sent back as a header value when a stream is resumed; bytes no
// header value may hold make it unusable.
bool valid_event_id(std::string_view id) {
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

std::optional<std::uint64_t> parse_retry(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The first CR or LF in [p, end), or end.
const char* find_line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

}  // namespace

void SseDecoder::feed(std::string_view bytes) {
    if (closed_ || bytes.empty())
        return;
    input().append(bytes);
}

platform::ByteString& SseDecoder::input() {
    // An event whose only data line is still in the buffer keeps it apart
    // before the buffer moves.
    if (data_in_view_) {
        data_.assign(buffer_.data() + data_view_at_, data_view_size_);
        data_in_view_ = false;
    }
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        scan_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
        buffer_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
    }
    // A line past a large block takes room for the longest line at once:
    // grown step by step, each step copied the line and faulted in a fresh
    // block twice its size. Only the part that fills is backed by memory.
    if (buffer_.size() - pos_ >= platform::large_block_size &&
        limit_ <= std::numeric_limits<std::size_t>::max() - pos_ - long_line_slack &&
        buffer_.capacity() < pos_ + limit_ + long_line_slack)
        buffer_.reserve(pos_ + limit_ + long_line_slack);
    return buffer_;
}

std::optional<SseItem> SseDecoder::next() {
    std::optional<SseItemView> view = next_view();
    if (!view)
        return std::nullopt;
    SseItem item;
    item.kind = view->kind;
    if (view->kind == SseItem::Kind::Event) {
        item.event.type.assign(view->event.type);
        item.event.data.assign(view->event.data);
        item.event.last_event_id.assign(view->event.last_event_id);
        item.event.retry = view->event.retry;
    }
    return item;
}

std::optional<SseItemView> SseDecoder::next_view() {
    while (!closed_) {
        std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
        if (!started_) {
            // Wait until three bytes tell whether a byte order mark is there.
            if (rest.size() < bom.size() && bom.starts_with(rest))
                return std::nullopt;
            if (rest.starts_with(bom))
                pos_ += bom.size();
            started_ = true;
            continue;
        }
        if (skip_lf_ && !rest.empty()) {
            skip_lf_ = false;
            if (rest.front() == '\n') {
                ++pos_;
                continue;
            }
        }
        // The line's end is searched from where the last search stopped.
        const char* data = buffer_.data();
        const std::size_t size = buffer_.size();
        const std::size_t from = std::max(scan_, pos_);
        const std::size_t end =
            static_cast<std::size_t>(find_line_end(data + from, data + size) - data);
        if (end == size) {
            scan_ = size;
            if (size - pos_ > limit_)
                return SseItemView{fail(SseItem::Kind::TooLarge), {}};
            return std::nullopt;
        }
        const std::string_view text(data + pos_, end - pos_);
        // The usual event, a data line and the blank line after it, both
        // ending in LF, with nothing of an event gathered before it: taken
        // in one step, as the two lines would give it.
        if (data[end] == '\n' && end + 1 < size && data[end + 1] == '\n' && !has_data_ &&
            type_.empty() && !retry_ && text.size() < limit_ && text.starts_with("data:") &&
            valid_event_id(last_event_id_)) {
            std::string_view value = text.substr(5);
            if (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            pos_ = end + 2;
            scan_ = pos_;
            if (data_check_ == SseDataCheck::ByDecoder && !json::valid_utf8(value))
                return SseItemView{fail(SseItem::Kind::InvalidUtf8), {}};
            event_type_.clear();
            if (event_id_ != last_event_id_)
                event_id_ = last_event_id_;
            data_in_view_ = false;
            SseItemView item;
            item.event.data = value;
            item.event.last_event_id = event_id_;
            return item;
        }
        std::size_t consumed = end + 1;
        if (data[end] == '\r') {
            if (end + 1 < size) {
                if (data[end + 1] == '\n')
                    ++consumed;
            } else {
                skip_lf_ = true;  // the LF may be the first byte of the next read
            }
        }
        pos_ = consumed;
        scan_ = consumed;
        if (text.size() > limit_)
            return SseItemView{fail(SseItem::Kind::TooLarge), {}};
        const std::optional<SseItem::Kind> kind = line(text);
        if (!kind)
            continue;
        SseItemView item{*kind, {}};
        if (*kind == SseItem::Kind::Event) {
            if (!event_type_.empty())
                item.event.type = event_type_;
            item.event.data = data_in_view_
                                  ? std::string_view(buffer_).substr(data_view_at_, data_view_size_)
                                  : std::string_view(event_data_);
            data_in_view_ = false;
            item.event.last_event_id = event_id_;
            item.event.retry = retry_;
            retry_.reset();
        }
        return item;
    }
    return std::nullopt;
}

SseItem::Kind SseDecoder::fail(SseItem::Kind kind) {
    closed_ = true;
    buffer_ = platform::ByteString();
    data_ = platform::ByteString();
    data_in_view_ = false;
    pos_ = 0;
    scan_ = 0;
    return kind;
}

std::optional<SseItem::Kind> SseDecoder::line(std::string_view text) {
    if (text.empty()) {
        if (!has_data_) {
            type_.clear();
            retry_.reset();
            return std::nullopt;
        }
        if (!valid_event_id(last_event_id_)) {
            closed_ = true;
            return SseItem::Kind::InvalidLastEventId;
        }
        // Handed out until the next call; the buffers swap to spare allocations.
        event_type_.swap(type_);
        type_.clear();
        if (!data_in_view_) {
            event_data_.swap(data_);
            data_.clear();
        }
        if (event_id_ != last_event_id_)
            event_id_ = last_event_id_;
        has_data_ = false;
        data_size_ = 0;
        return SseItem::Kind::Event;
    }
    std::string_view field = text;
    std::string_view value = text.substr(text.size());  // empty, and still inside the buffer
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
    }
    // CR and LF never occur inside a multi-byte sequence, so each line can be
    // checked on its own; data lines are left to a reader that checks them.
    if (!(data_check_ == SseDataCheck::ByReader && field == "data") && !json::valid_utf8(text))
        return fail(SseItem::Kind::InvalidUtf8);
    if (text.front() == ':')
        return std::nullopt;  // a comment
    if (field == "data") {
        if (data_size_ + value.size() + 1 > limit_)
            return fail(SseItem::Kind::TooLarge);
        data_size_ += value.size() + 1;
        if (!has_data_) {
            data_view_at_ = static_cast<std::size_t>(value.data() - buffer_.data());
            data_view_size_ = value.size();
            data_in_view_ = true;
            has_data_ = true;
        } else {
            if (data_in_view_) {
                data_.assign(buffer_.data() + data_view_at_, data_view_size_);
                data_in_view_ = false;
            }
            data_.push_back('\n');
            data_.append(value);
        }
    } else if (field == "event") {
        type_.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            last_event_id_.assign(value);
    } else if (field == "retry") {
        if (auto r = parse_retry(value))
            retry_ = r;
    }
    return std::nullopt;
}

}  // namespace velnara::ai
