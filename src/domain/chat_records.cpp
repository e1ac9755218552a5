#include "domain/chat_records.hpp"

#include <array>

namespace velnara::domain {

json::Result<SendChatRequest> visit_send_chat_request(const json::Value& object) {
    return json::read_value<SendChatRequest>(object);
}

json::Result<SendChatRequest> visit_send_chat_request_seq(const json::Value& array) {
    return json::read_value<SendChatRequest>(array);
}

namespace {

// A delta's payload up to its text: the same for every delta of a request
// and kind, so each thread keeps the last one it wrote.
struct DeltaHead {
    json::Uuid request_id;
    json::Uuid session_id;
    DeltaKind kind = DeltaKind::Content;
    std::string text;  // empty until first written
};

const std::string& delta_head(const ChatDeltaEvent& delta) {
    thread_local DeltaHead head;
    if (!head.text.empty() && head.request_id == delta.request_id &&
        head.session_id == delta.session_id && head.kind == delta.kind)
        return head.text;
    head.request_id = delta.request_id;
    head.session_id = delta.session_id;
    head.kind = delta.kind;
    const std::array<char, 36> request = delta.request_id.chars();
    const std::array<char, 36> session = delta.session_id.chars();
    head.text.assign(R"({"type":"delta","requestId":")");
    head.text.append(request.data(), request.size());
    head.text.append(R"(","sessionId":")");
    head.text.append(session.data(), session.size());
    head.text.append(R"(","kind":")");
    head.text.append(json::EnumSpec<DeltaKind>::names[static_cast<std::size_t>(delta.kind)]);
    head.text.append(R"(","text":)");
    return head.text;
}

}  // namespace

std::string_view chat_delta_head(const ChatDeltaEvent& delta) {
    return delta_head(delta);
}

std::string serialize_chat_event(const ChatStreamEvent& event) {
    // A stream is mostly deltas, one per chunk of the reply: each is written
    // in one piece into room reserved once, the same text the record's
    // table writes.
    if (const auto* delta = std::get_if<ChatDeltaEvent>(&event)) {
        const std::string& head = delta_head(*delta);
        std::string out;
        out.reserve(head.size() + delta->text.size() + 3);
        out.append(head);
        json::append_escaped(out, delta->text);
        out.push_back('}');
        return out;
    }
    return json::write(event);
}

std::string_view chat_event_name(const ChatStreamEvent& event) {
    static constexpr std::array<std::string_view, 4> names{"chat://delta", "chat://completed",
                                                           "chat://cancelled", "chat://error"};
    return names[event.index()];
}

std::string serialize_chat_result(const ChatResult& result) {
    return json::write(result);
}

std::string serialize_export_result(const ExportResult& result) {
    return json::write(result);
}

void write_navigation_target(json::Writer& w, NavigationTarget target) {
    w.key("target");
    json::write_to(w, target);
}

}  // namespace velnara::domain
