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
