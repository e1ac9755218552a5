#include "commands/host_event_sink.hpp"

#include <variant>

namespace velnara::commands {

std::expected<void, ai::AiError> HostEventSink::emit(const domain::ChatStreamEvent& event) {
    // A delta is a piece of the answer's text: a page that is behind takes the
    // pieces waiting for it as one longer delta.
    const auto join = std::holds_alternative<domain::ChatDeltaEvent>(event)
                          ? host::EventJoin::TextPieces
                          : host::EventJoin::Never;
    auto sent =
        host_.emit(domain::chat_event_name(event), domain::serialize_chat_event(event), join);
    if (!sent)
        return std::unexpected(ai::make_error(ai::AiErrorKind::EventDelivery));
    return {};
}

}  // namespace velnara::commands
