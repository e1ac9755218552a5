/*
 * Builds the HTTP request for a chat call from a profile, a conversation and an optional secret,
 * without touching the network. build_chat_request drives the work: it validates a copy of the
 * profile's extra body, adds the client's own members to it, has the headers built and then
 * serializes the result. The first failed check ends the build with an AiError, so no partly
 * filled request is returned. Messages are converted one at a time, and image parts without an
 * address are dropped on the way.
 */
#include "services/ai/chat_request.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "endpoint/http_token.hpp"
#include "endpoint/url.hpp"
#include "json/writer.hpp"
#include "text/text_rules.hpp"

namespace velnara::ai {

namespace {

// Control bytes end or smuggle header lines; tab and non-ASCII bytes are allowed.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 would be negative and fall under the first test,
        // so the comparison is made unsigned. Tab, 0x09, lies in the gap between the first two
        // ranges.
        const auto b = static_cast<unsigned char>(ch);
        return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
    });
}

constexpr std::array<std::string_view, 3> refused_member_names{"__proto__", "constructor",
                                                               "prototype"};
// Compared with the top level of the extra body only; a nested member called "model" is accepted.
// A name is refused even when the profile leaves that setting empty, as with "temperature".
constexpr std::array<std::string_view, 5> client_member_names{"model", "messages", "temperature",
                                                              "max_tokens", "stream"};

// Walks depth first and stops at the first refused name, recursing once per level of nesting. For
// {"a":[{"constructor":1}]} it passes "a", enters the array and fails inside the inner object.
// Names alone are tested, so a string value "constructor" passes.
bool check_keys(const json::Value& value) {
    if (value.is_object()) {
        std::vector<const json::Member*> members;
        for (const json::Member& m : value.as_object())
            members.push_back(&m);
        // Sorting pointers leaves the object's own member order untouched.
        std::sort(members.begin(), members.end(),
                  [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        for (const json::Member* m : members) {
            if (std::find(refused_member_names.begin(), refused_member_names.end(), m->key) !=
                refused_member_names.end()) {
                return false;
            }
            if (!check_keys(m->value))
                return false;
        }
    } else if (value.is_array()) {
        for (const json::Value& element : value.as_array()) {
            if (!check_keys(element))
                return false;
        }
    }
    return true;
}

}  // namespace

bool is_refused_header_name(std::string_view lower_name) {
    // The client sets these itself; the credential headers go only through authMode.
    static constexpr std::array<std::string_view, 5> transport{
        "host", "connection", "content-type", "content-length", "transfer-encoding",
    };
    // The comparison is exact, so a name passed in with capitals would slip past the list.
    // "accept" is not listed: a profile may set it, but the stream reader overwrites it with its
    // own value.
    return std::find(transport.begin(), transport.end(), lower_name) != transport.end() ||
           domain::is_credential_header(lower_name);
}

std::expected<RequestHeaders, AiError> build_request_headers(
    domain::AuthMode auth_mode, const domain::HeaderMap& custom_headers,
    const credentials::SecretBuffer* secret) {
    const AiError invalid = make_error(AiErrorKind::InvalidConfiguration);
    RequestHeaders headers;
    for (const auto& [name, value] : custom_headers) {  // ascending byte order of the names
        // An empty name has to be caught here, because the character loop below would run zero
        // times and let it through.
        if (name.empty())
            return std::unexpected(invalid);
        std::string lower;
        lower.reserve(name.size());
        for (char c : name) {
            if (!endpoint::is_token_char(c))
                return std::unexpected(invalid);
            lower += text::ascii_lower(c);
        }
        // Tested on the lowered form, so "Host" is refused just like "host".
        if (is_refused_header_name(lower))
            return std::unexpected(invalid);
        if (!valid_header_value(value))
            return std::unexpected(invalid);
        // Of two names differing only in case, the one sorting later wins.
        headers.insert_or_assign(std::move(lower), HeaderValue(value));
    }
    // In other modes the secret is ignored, even if one was passed.
    if (auth_mode == domain::AuthMode::BearerCredential) {
        if (secret == nullptr)
            return std::unexpected(make_error(AiErrorKind::MissingCredential));
        HeaderValue authorization(std::string("Bearer ").append(secret->view()), true);
        // The secret gets the same check as custom values: a line break in it gives
        // InvalidConfiguration, not MissingCredential.
        if (!valid_header_value(authorization.value()))
            return std::unexpected(invalid);
        headers.insert_or_assign("authorization", std::move(authorization));
    }
    return headers;
}

std::expected<void, AiError> check_extra_body_keys(const json::Value& value) {
    if (!check_keys(value))
        return std::unexpected(make_error(AiErrorKind::InvalidConfiguration));
    return {};
}

json::Value content_parts_to_json(std::span<const domain::ContentPart> parts) {
    json::Value out = json::Value::array();
    for (const domain::ContentPart& part : parts) {
        if (const auto* text = std::get_if<domain::TextPart>(&part)) {
            json::Value object = json::Value::object();
            object.add("text", json::Value(text->text));
            object.add("type", json::Value("text"));
            out.as_array().push_back(std::move(object));
        } else {
            const auto& image = std::get<domain::ImagePart>(part);
            // Repeated here although message_to_json filters too, because this function can also
            // be called directly with unfiltered parts.
            if (image.image_url.empty())
                continue;
            json::Value inner = json::Value::object();
            // An absent detail leaves the member out instead of writing null.
            if (image.detail)
                inner.add("detail", json::Value(*image.detail));
            inner.add("url", json::Value(image.image_url));
            json::Value object = json::Value::object();
            object.add("image_url", std::move(inner));
            object.add("type", json::Value("image_url"));
            out.as_array().push_back(std::move(object));
        }
    }
    return out;
}

json::Value message_to_json(const domain::ChatMessage& message) {
    // Filtering comes before the count below, so a text part beside an image with an empty address
    // still becomes a plain string.
    std::vector<domain::ContentPart> parts;
    parts.reserve(message.content.size());
    for (const domain::ContentPart& part : message.content) {
        const auto* image = std::get_if<domain::ImagePart>(&part);
        if (image == nullptr || !image->image_url.empty())
            parts.push_back(part);
    }
    json::Value content;
    // A single image keeps the array form. If every part was dropped, the content is an empty
    // array and the message itself remains.
    if (parts.size() == 1 && std::holds_alternative<domain::TextPart>(parts.front())) {
        content = json::Value(std::get<domain::TextPart>(parts.front()).text);
    } else {
        content = content_parts_to_json(parts);
    }
    json::Value object = json::Value::object();
    object.add("content", std::move(content));
    object.add("role", json::Value(json::enum_name(message.role)));
    return object;
}

json::Value messages_to_json(std::span<const domain::ChatMessage> messages) {
    json::Value out = json::Value::array();
    out.as_array().reserve(messages.size());
    for (const domain::ChatMessage& message : messages)
        out.as_array().push_back(message_to_json(message));
    return out;
}

std::expected<HttpRequest, AiError> build_chat_request(const HttpClient&,
                                                       const ChatRequest& request,
                                                       const credentials::SecretBuffer* secret) {
    const domain::ModelProfile& profile = request.profile;
    const AiError invalid = make_error(AiErrorKind::InvalidConfiguration);
    if (!profile.extra_body.is_object())
        return std::unexpected(invalid);
    // The request is const, so the client's members go into a copy and the profile stays as it
    // was.
    json::Value body = profile.extra_body;
    if (!check_extra_body_keys(body))
        return std::unexpected(invalid);
    // Refusing these names before adding them keeps the profile from overriding a client member or
    // appearing twice beside it.
    for (std::string_view name : client_member_names) {
        if (body.find(name) != nullptr)
            return std::unexpected(invalid);
    }
    body.add("model", json::Value(profile.model));
    body.add("messages", messages_to_json(request.messages));
    body.add("stream", json::Value(request.stream));
    // Unset optional settings are omitted, leaving the choice to the endpoint.
    if (profile.temperature)
        body.add("temperature", json::Value::from_double(*profile.temperature));
    if (profile.max_tokens)
        body.add("max_tokens", json::Value::from_unsigned(*profile.max_tokens));

    auto headers = build_request_headers(profile.auth_mode, profile.custom_headers, secret);
    if (!headers)
        return std::unexpected(headers.error());

    HttpRequest out;
    out.method = "POST";
    const std::string url = profile.endpoint.text();
    // Parsing serves only as a check; the text is sent on unchanged. A failure is not reported
    // here: url stays empty, and open_to_head later turns that into InvalidConfiguration for a
    // streamed reply or Transport for a plain one.
    if (endpoint::parse_url(url))
        out.url = url;
    out.headers = std::move(*headers);
    json::Writer writer(json::Layout::Compact);
    // Sorting makes the order of the add calls irrelevant: the client's members come out as
    // "max_tokens", "messages", "model", "stream", "temperature", with extra members slotted in
    // between by name.
    writer.value(body, /*sort_keys=*/true);
    out.body = writer.take();
    // Must follow the move into out.headers, which would discard it. No custom header can already
    // hold this name, since is_refused_header_name rejects it.
    out.headers.try_emplace("content-type", HeaderValue("application/json"));
    return out;
}

}  // namespace velnara::ai
