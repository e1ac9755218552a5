#pragma once
// How the AI client reports the progress of a chat request without knowing
// anything of windows: one operation, emit, called from the request's thread
// (several requests may emit at once). The application's sink sends each event
// to every window under its name (domain::chat_event_name: "chat://delta",
// "chat://completed", "chat://cancelled", "chat://error") and answers
// EventDelivery when that fails; it neither retries nor buffers.
//
// A sink may instead gather what it is given and pass it on in one piece at
// flush(): the stream calls flush() before every wait for more of the reply
// and after its final event, so the events of one network read travel
// together and none is held back while the reply is idle.

#include <expected>

#include "domain/chat_records.hpp"
#include "services/ai/ai_error.hpp"

namespace velnara::ai {

class ChatEventSink {
  public:
    virtual ~ChatEventSink() = default;
    [[nodiscard]] virtual std::expected<void, AiError> emit(
        const domain::ChatStreamEvent& event) = 0;
    // The events emitted so far go on now.
    virtual void flush() {}
};

}  // namespace velnara::ai
