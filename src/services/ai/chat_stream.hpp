#pragma once
// The chat stream task: one chat request from registration to its one final
// event.
//
// It registers the request id in the table of requests in flight, prepares
// and sends the request, and reads the reply either as server-sent events,
// turning each chunk into "chat://delta" events, or as one JSON reply. Then it
// unregisters the request, reports exactly one final event ("chat://completed",
// "chat://cancelled" or "chat://error"; none when the id was already
// registered), wipes the secret and returns the whole answer or the failure.
// The final event is always sent after the request has left the table.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/chat_records.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_error.hpp"
#include "services/ai/chat_event_sink.hpp"
#include "services/ai/chat_request.hpp"
#include "services/credentials/secret_buffer.hpp"

namespace velnara::ai {

// The most one answer may hold, content and reasoning together, streamed or
// plain; a longer one ends its request as an invalid response.
inline constexpr std::size_t max_answer_bytes = std::size_t{32} << 20;

// "text/event-stream" with any parameters, letter case ignored.
bool is_event_stream(std::string_view content_type);

// The pending work of one chat request; nothing runs before run().
class ChatStream {
  public:
    ChatStream(ChatStream&&) = default;
    ChatStream& operator=(ChatStream&&) = default;

    // Runs the task to its end on the calling thread and returns its result.
    // The request's cancellation token wakes every wait of it at once.
    [[nodiscard]] std::expected<domain::ChatResult, AiError> run() &&;

  private:
    friend ChatStream start_chat_stream(AiClient&, ChatRequest,
                                        std::optional<credentials::SecretBuffer>,
                                        std::shared_ptr<ChatEventSink>);
    ChatStream(AiClient& client, ChatRequest request,
               std::optional<credentials::SecretBuffer> secret, std::shared_ptr<ChatEventSink> sink)
        : client_(&client),
          request_(std::move(request)),
          secret_(std::move(secret)),
          sink_(std::move(sink)) {}

    AiClient* client_;
    ChatRequest request_;
    std::optional<credentials::SecretBuffer> secret_;  // wiped when released
    std::shared_ptr<ChatEventSink> sink_;
};

ChatStream start_chat_stream(AiClient& client, ChatRequest request,
                             std::optional<credentials::SecretBuffer> secret,
                             std::shared_ptr<ChatEventSink> sink);

}  // namespace velnara::ai
