#pragma once
// The application's chat event sink: each event of a running chat request
// goes to every window under its name ("chat://delta", "chat://completed",
// "chat://cancelled", "chat://error"). The host queues events and replies in
// one FIFO, so a request's final event reaches the pages before its reply.
// Deltas go as pieces of text: a page that has not taken the last ones gets
// those waiting as one delta with their texts in order.

#include <expected>

#include "domain/chat_records.hpp"
#include "host/host.hpp"
#include "services/ai/chat_event_sink.hpp"

namespace velnara::commands {

class HostEventSink final : public ai::ChatEventSink {
  public:
    // The host must outlive the sink (the command tasks end before the host does).
    explicit HostEventSink(host::Host& host) : host_(host) {}

    // One attempt; a refusal by the host is EventDelivery, its own text dropped.
    [[nodiscard]] std::expected<void, ai::AiError> emit(
        const domain::ChatStreamEvent& event) override;

  private:
    host::Host& host_;
};

}  // namespace velnara::commands
