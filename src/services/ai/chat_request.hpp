#pragma once
// One chat request turned into a ready HTTP request for an endpoint that
// speaks the chat-completions protocol: the body, the headers and a POST to
// the profile's endpoint. Nothing is sent here.
//
// The body is compact JSON in which every object, those of the profile's
// extra body included, has its members in ascending byte order of names.

#include <expected>
#include <span>
#include <vector>

#include "domain/conversation.hpp"
#include "domain/model_profile.hpp"
#include "json/uuid.hpp"
#include "json/value.hpp"
#include "services/ai/ai_error.hpp"
#include "services/ai/http_client.hpp"
#include "services/credentials/secret_buffer.hpp"

namespace velnara::ai {

// What the chat command hands to the chat stream task.
struct ChatRequest {
    json::Uuid request_id;
    json::Uuid session_id;
    domain::ModelProfile profile;  // a copy of the chosen profile
    std::vector<domain::ChatMessage> messages;
    bool stream = false;
};

// Names the profile's custom headers may not use (compared lower-cased):
// transport framing and the credential headers, which only the client sets.
bool is_refused_header_name(std::string_view lower_name);

// The header map: custom headers under lower-cased names, then, for a
// bearerCredential profile, "authorization: Bearer <secret>" marked
// sensitive. InvalidConfiguration for a name that is not a token or is
// refused, or a value with a control byte (tab and bytes from 0x80 pass);
// MissingCredential for bearerCredential without a secret.
[[nodiscard]] std::expected<RequestHeaders, AiError> build_request_headers(
    domain::AuthMode auth_mode, const domain::HeaderMap& custom_headers,
    const credentials::SecretBuffer* secret);

// InvalidConfiguration when any object at any depth has a member named
// "__proto__", "constructor" or "prototype".
[[nodiscard]] std::expected<void, AiError> check_extra_body_keys(const json::Value& value);

// The wire form of the conversation: {"content", "role"} per message, the
// content a plain string for a message of exactly one text part. Image parts
// whose address is empty are left out: a stored session drops image data, and
// endpoints refuse an empty image address, which would stop the conversation
// from ever going on.
json::Value messages_to_json(std::span<const domain::ChatMessage> messages);
json::Value message_to_json(const domain::ChatMessage& message);
json::Value content_parts_to_json(std::span<const domain::ContentPart> parts);

// The POST of the request to the profile's endpoint. The checks run in order:
// extra body an object, its member names, its top-level names against the
// members the client sets, then the headers.
[[nodiscard]] std::expected<HttpRequest, AiError> build_chat_request(
    const HttpClient& client, const ChatRequest& request, const credentials::SecretBuffer* secret);

}  // namespace velnara::ai
