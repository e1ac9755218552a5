#pragma once
// The bodies of send_chat and discover_models. Both run on a thread of their
// own (the dispatch starts one per call) and answer when their work has ended;
// their failures are CommandErrors with fixed texts only.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "domain/chat_records.hpp"
#include "domain/model_profile.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/chat_event_sink.hpp"

namespace velnara::commands {

// Checks the request, reads the settings, finds and checks the profile, reads
// its secret, then runs the chat stream task with `sink` and answers its
// result. From the moment the task runs, every outcome but a duplicate request
// id has been reported by a final chat event before this returns.
[[nodiscard]] std::expected<domain::ChatResult, CommandError> send_chat(
    domain::SendChatRequest request, std::shared_ptr<ai::ChatEventSink> sink, AppState& state);

// The model ids the endpoint of an edited, possibly unsaved, profile serves.
// Takes no part in the request registry. The secret is the one given with the
// request, else the stored one when the saved profile of that id has the same
// endpoint (read from the settings, briefly, under their lock); it is wiped at
// the end.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> discover_models(
    domain::DiscoverModelsRequest request, AppState& state);

}  // namespace velnara::commands
