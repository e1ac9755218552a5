#pragma once
// Model discovery's HTTP half: one GET of an endpoint's models URL and the
// reading of the OpenAI-style list it answers with.

#include <expected>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "services/ai/ai_error.hpp"
#include "services/ai/http_client.hpp"

namespace velnara::ai {

inline constexpr std::size_t max_model_ids = 500;
inline constexpr std::size_t max_model_id_bytes = 512;

// The ids of the reply's "data" array, trimmed, without empty, overlong and
// repeated ones, in order of first appearance, at most max_model_ids.
// InvalidResponse when the reply has no "data" array.
[[nodiscard]] std::expected<std::vector<std::string>, AiError> parse_model_list(
    const json::Value& reply);

// GET `url` with `headers` and no body: Transport when it cannot be sent or
// its head not received, HttpStatus outside 200 to 299 (the body is not read),
// InvalidResponse for a body that cannot be read or is not a model list.
[[nodiscard]] std::expected<std::vector<std::string>, AiError> fetch_models(const HttpClient& http,
                                                                            std::string url,
                                                                            RequestHeaders headers);

}  // namespace velnara::ai
