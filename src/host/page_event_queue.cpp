#include "host/page_event_queue.hpp"

#include <utility>

#include "json/parser.hpp"
#include "json/writer.hpp"

namespace velnara::host {
namespace {

constexpr std::string_view text_key = "text";

json::Value* text_member(json::Value& object) {
    for (json::Member& m : object.as_object()) {
        if (m.key == text_key)
            return &m.value;
    }
    return nullptr;
}

}  // namespace

std::optional<json::Value> PageEventQueue::read_piece(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // With a repeated key the page would read another text than the one joined.
    int texts = 0;
    for (const json::Member& m : parsed->as_object()) {
        if (m.key == text_key) {
            if (!m.value.is_string())
                return std::nullopt;
            ++texts;
        }
    }
    if (texts != 1)
        return std::nullopt;
    return std::move(*parsed);
}

bool PageEventQueue::same_but_text(const json::Value& a, const json::Value& b) {
    const json::Value::Object& x = a.as_object();
    const json::Value::Object& y = b.as_object();
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key)
            return false;
        if (x[i].key != text_key && !(x[i].value == y[i].value))
            return false;
    }
    return true;
}

void PageEventQueue::push(std::string_view name, std::string payload, EventJoin join) {
    bytes_ += payload.size();
    const bool piece = join == EventJoin::TextPieces;
    std::optional<json::Value> incoming;
    if (piece && !entries_.empty() && entries_.back().piece && entries_.back().name == name) {
        Entry& last = entries_.back();
        if (!last.parsed)
            last.parsed = read_piece(last.payload);
        if (!last.parsed) {
            last.piece = false;  // not a piece of text after all: it stays as sent
        } else if (incoming = read_piece(payload);
                   incoming && same_but_text(*last.parsed, *incoming)) {
            text_member(*last.parsed)->as_string() += text_member(*incoming)->as_string();
            last.joined = true;
            std::string().swap(last.payload);
            return;
        }
    }
    entries_.push_back(
        Entry{std::string(name), std::move(payload), std::move(incoming), piece, false});
}

bool PageEventQueue::full() const {
    return bytes_ > limits_.bytes || entries_.size() >= limits_.events;
}

std::vector<QueuedEvent> PageEventQueue::take() {
    std::vector<QueuedEvent> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) {
        out.push_back(QueuedEvent{std::move(e.name),
                                  e.joined ? json::to_text(*e.parsed) : std::move(e.payload)});
    }
    entries_.clear();
    bytes_ = 0;
    return out;
}

}  // namespace velnara::host
