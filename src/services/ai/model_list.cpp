/*
 * Gets an endpoint's model ids with one blocking GET and turns the JSON reply into a list.
 * fetch_models drives a Transfer in its needed order: open, wait_head, then read_append until End,
 * with the status checked before the body is read. The body is gathered whole before
 * parse_model_list sees it, so a reply cut short gives an error and not a partial list.
 */
#include "services/ai/model_list.hpp"

#include <set>
#include <stop_token>

#include "json/parser.hpp"
#include "text/text_rules.hpp"

namespace velnara::ai {

std::expected<std::vector<std::string>, AiError> parse_model_list(const json::Value& reply) {
    const json::Value* data = reply.is_object() ? reply.find("data") : nullptr;
    if (data == nullptr || !data->is_array())
        return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const json::Value& element : data->as_array()) {
        // Counts accepted ids, so skipped or repeated elements do not use up the limit.
        if (ids.size() >= max_model_ids)
            break;
        if (!element.is_object())
            continue;
        const json::Value* id = element.find("id");
        if (id == nullptr || !id->is_string())
            continue;
        const std::string_view trimmed = text::trim_white_space(id->as_string());
        if (trimmed.empty() || trimmed.size() > max_model_id_bytes)
            continue;
        // The set only tells whether an id is new; the vector keeps the order. " a" and "a" trim
        // to the same id and give one entry.
        if (!seen.emplace(trimmed).second)
            continue;
        ids.emplace_back(trimmed);
    }
    return ids;
}

std::expected<std::vector<std::string>, AiError> fetch_models(const HttpClient& http,
                                                              std::string url,
                                                              RequestHeaders headers) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = std::move(headers);
    // Discovery cannot be cancelled: its token is never stopped.
    auto transfer = Transfer::open(http, request, std::stop_token());
    if (!transfer)
        return std::unexpected(make_error(AiErrorKind::Transport));
    Transfer& t = **transfer;
    if (t.wait_head().kind != WaitResult::Kind::Ready)
        return std::unexpected(make_error(AiErrorKind::Transport));
    const std::uint16_t status = t.head().status;
    if (status < 200 || status > 299)
        return std::unexpected(AiError::http_status(status));
    platform::ByteString body;
    // Room for a body at its bound and one more read, backed by memory only
    // as it fills: the text never moves while it grows, so a body that runs
    // past the bound is not held twice.
    body.reserve(max_reply_body_bytes + max_read_bytes);
    for (;;) {
        const WaitResult r = t.read_append(body);
        if (r.kind == WaitResult::Kind::End)
            break;
        // A read that fails after the head is InvalidResponse, not Transport. The size is checked
        // after the append, so the body can pass the bound by one read before it is refused;
        // exactly 64 MiB is accepted.
        if (r.kind != WaitResult::Kind::Ready || body.size() > max_reply_body_bytes)
            return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    }
    json::Result<json::Value> reply = json::parse(body);
    if (!reply)
        return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    return parse_model_list(*reply);
}

}  // namespace velnara::ai
