#pragma once
// The application's chat event sink: each event of a running chat request
// goes to every window under its name ("chat://delta", "chat://completed",
// "chat://cancelled", "chat://error"). The host queues events and replies in
// one FIFO, so a request's final event reaches the pages before its reply.
// Deltas go as pieces of text: a page that has not taken the last ones gets
// those waiting as one delta with their texts in order.

#include <expected>
#include <memory>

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

// Where a host that shows every event as a line of text of its own (the
// command runner) takes chat events instead of its queue: registered in the
// host's managed state, it makes the sink of each send_chat. Its sinks keep
// the host's promise: every event emitted, once flushed, is ahead of any
// reply the host delivers after that.
class ChatEventRoute {
  public:
    virtual ~ChatEventRoute() = default;
    [[nodiscard]] virtual std::shared_ptr<ai::ChatEventSink> make_sink() = 0;
};

}  // namespace velnara::commands
