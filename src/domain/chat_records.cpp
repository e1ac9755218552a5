#include "domain/chat_records.hpp"

#include <array>

namespace velnara::domain {

json::Result<SendChatRequest> visit_send_chat_request(const json::Value& object) {
    return json::read_value<SendChatRequest>(object);
}

json::Result<SendChatRequest> visit_send_chat_request_seq(const json::Value& array) {
    return json::read_value<SendChatRequest>(array);
}

std::string serialize_chat_event(const ChatStreamEvent& event) {
    // A stream is mostly deltas, one per chunk of the reply: each is written
    // in one piece into room reserved once, the same text the record's
    // table writes.
    if (const auto* delta = std::get_if<ChatDeltaEvent>(&event)) {
        const std::array<char, 36> request = delta->request_id.chars();
        const std::array<char, 36> session = delta->session_id.chars();
        const std::string_view kind = json::EnumSpec<DeltaKind>::names[static_cast<std::size_t>(
            delta->kind)];
        std::string out;
        out.reserve(120 + delta->text.size());
        out.append(R"({"type":"delta","requestId":")");
        out.append(request.data(), request.size());
        out.append(R"(","sessionId":")");
        out.append(session.data(), session.size());
        out.append(R"(","kind":")");
        out.append(kind);
        out.append(R"(","text":)");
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
