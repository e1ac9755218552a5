#include "commands/host_event_sink.hpp"

#include <variant>

namespace velnara::commands {

std::expected<void, ai::AiError> HostEventSink::emit(const domain::ChatStreamEvent& event) {
    // A delta is a piece of the answer's text: a page that is behind takes the
    // pieces waiting for it as one longer delta.
    const std::string_view name = domain::chat_event_name(event);
    const auto* delta = std::get_if<domain::ChatDeltaEvent>(&event);
    auto sent = delta ? host_.emit_piece(name, {domain::chat_delta_head(*delta), delta->text})
                      : host_.emit(name, domain::serialize_chat_event(event));
    if (!sent)
        return std::unexpected(ai::make_error(ai::AiErrorKind::EventDelivery));
    return {};
}

}  // namespace velnara::commands
