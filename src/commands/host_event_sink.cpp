#include "commands/host_event_sink.hpp"

namespace velnara::commands {

std::expected<void, ai::AiError> HostEventSink::emit(const domain::ChatStreamEvent& event) {
    auto sent = host_.emit(domain::chat_event_name(event), domain::serialize_chat_event(event));
    if (!sent)
        return std::unexpected(ai::make_error(ai::AiErrorKind::EventDelivery));
    return {};
}

}  // namespace velnara::commands
