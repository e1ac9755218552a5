/*
 * Checks how a chat request is turned into an HTTP request: its JSON body, its headers and its
 * URL. Nothing is sent. The helpers build a small valid request, the tests change one part of it,
 * and build_chat_request or build_request_headers gives the finished form or an error kind. Bodies
 * are compared as whole strings, so member order and number format count too.
 */
#include "services/ai/chat_request.hpp"

#include <gtest/gtest.h>

#include "json/parser.hpp"

namespace velnara::ai {
namespace {

using domain::AuthMode;
using domain::ChatMessage;
using domain::ImagePart;
using domain::MessageRole;
using domain::TextPart;

// Bad JSON marks the test as failed and gives a default value, so that the test can go on without
// reading an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse_canonical(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Fills the fields that must stay out of the body as well, such as the id, the model name and the
// time; the golden bodies would show them if they leaked.
ChatMessage message(MessageRole role, std::vector<domain::ContentPart> parts) {
    ChatMessage m;
    m.id = json::Uuid::generate_v4();
    m.role = role;
    m.content = std::move(parts);
    m.display_content = "shown";  // never on the wire
    m.hidden = role == MessageRole::System;
    m.model_name = "m";
    m.created_at_ms = 5;
    return m;
}

// The smallest valid request. The spaces in the model name are deliberate: the golden bodies
// expect " gpt " untrimmed.
ChatRequest request(std::string_view extra_body = "{}") {
    ChatRequest r;
    r.request_id = json::Uuid::generate_v4();
    r.session_id = json::Uuid::generate_v4();
    r.profile.id = json::Uuid::generate_v4();
    r.profile.name = "Local";
    r.profile.endpoint = *endpoint::parse_chat_endpoint("http://127.0.0.1:9/v1");
    r.profile.model = " gpt ";
    r.profile.extra_body = parsed(extra_body);
    r.profile.auth_mode = AuthMode::None;
    r.messages.push_back(message(MessageRole::User, {TextPart{"hi"}}));
    return r;
}

// One client shared by the tests, made on first use.
const HttpClient& client() {
    static const HttpClient c = *HttpClient::create();
    return c;
}

// Gives the body, or an empty string after marking the test as failed. The secret stays with the
// caller and may be null when the profile needs none.
std::string body_of(const ChatRequest& r, const credentials::SecretBuffer* secret = nullptr) {
    auto built = build_chat_request(client(), r, secret);
    EXPECT_TRUE(built.has_value()) << (built ? "" : ai_error_debug(built.error()));
    return built ? built->body : std::string();
}

TEST(ChatRequestBody, GoldenBodies) {
    {
        // Only the three members the client always sets, in byte order.
        const ChatRequest r = request();
        EXPECT_EQ(
            body_of(r),
            R"({"messages":[{"content":"hi","role":"user"}],"model":" gpt ","stream":false})");
    }
    {
        // Extra members sort in among the added ones; nested objects sort too.
        ChatRequest r =
            request(R"({"top_p":0.5,"a":{"z":1,"b":[{"y":true,"x":null}]},"Model":"kept"})");
        // "Model" is a different member from "model", so it is accepted, and its capital letter
        // sorts it before "a". The temperature must be written as 1.0, not 1.
        r.stream = true;
        r.profile.temperature = 1.0;
        r.profile.max_tokens = 256;
        EXPECT_EQ(body_of(r),
                  R"({"Model":"kept","a":{"b":[{"x":null,"y":true}],"z":1},"max_tokens":256,)"
                  R"("messages":[{"content":"hi","role":"user"}],"model":" gpt ","stream":true,)"
                  R"("temperature":1.0,"top_p":0.5})");
    }
    {
        // The form of "content" depends on the parts: a lone text becomes a plain string, even
        // when empty; text with an image, or an image alone, becomes an array; no parts give [].
        // "detail" is written only when it is set.
        ChatRequest r = request();
        r.profile.temperature = 0.7;
        r.messages = {
            message(MessageRole::System, {TextPart{""}}),
            message(MessageRole::User,
                    {TextPart{"look"}, ImagePart{"data:image/png;base64,AA", std::nullopt}}),
            message(MessageRole::Assistant, {}),
            message(MessageRole::User, {ImagePart{"https://x.example/a.png", "high"}}),
        };
        EXPECT_EQ(
            body_of(r),
            R"({"messages":[{"content":"","role":"system"},)"
            R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"},)"
            R"({"content":[],"role":"assistant"},)"
            R"({"content":[{"image_url":{"detail":"high","url":"https://x.example/a.png"},"type":"image_url"}],"role":"user"}],)"
            R"("model":" gpt ","stream":false,"temperature":0.7})");
    }
}

TEST(ChatRequestBody, ImagePartsWithAnEmptyAddressAreLeftOut) {
    // A stored session keeps image parts with their address emptied; sending
    // them would be refused by the endpoint every time.
    ChatRequest r = request();
    // The form is chosen after the empty images are gone. The first message is left with one text
    // and becomes a string, the second has nothing left and becomes [], and the third keeps two
    // texts as an array rather than joining them.
    r.messages = {
        message(MessageRole::User, {TextPart{"what is this?"}, ImagePart{"", "low"}}),
        message(MessageRole::User, {ImagePart{"", std::nullopt}}),
        message(MessageRole::User, {TextPart{"a"}, ImagePart{"", std::nullopt}, TextPart{"b"}}),
    };
    EXPECT_EQ(
        body_of(r),
        R"({"messages":[{"content":"what is this?","role":"user"},{"content":[],"role":"user"},)"
        R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}],)"
        R"("model":" gpt ","stream":false})");
}

// Three groups are refused: values that are not objects, the names "constructor", "__proto__" and
// "prototype" even deep inside arrays, and the members the client writes itself. "temperature" and
// "max_tokens" are refused although this profile sets neither.
TEST(ChatRequestBody, ExtraBodyChecks) {
    const char* refused[] = {
        "null",
        "[]",
        R"("text")",
        "5",
        R"({"x":[[{"constructor":1}]]})",
        R"({"__proto__":{}})",
        R"({"a":{"prototype":null}})",
        R"({"model":"other"})",
        R"({"messages":[]})",
        R"({"temperature":1})",
        R"({"max_tokens":1})",
        R"({"stream":true})",
    };
    for (const char* extra : refused) {
        ChatRequest r = request("{}");
        r.profile.extra_body = *json::parse_canonical(extra);
        // The body checks come before the credential check.
        r.profile.auth_mode = AuthMode::BearerCredential;
        // With bearer mode and no secret, a wrong order of checks would show up as
        // MissingCredential.
        auto built = build_chat_request(client(), r, nullptr);
        ASSERT_FALSE(built.has_value()) << extra;
        EXPECT_EQ(built.error().kind, AiErrorKind::InvalidConfiguration) << extra;
    }
}

// Names are sent in lower case and in sorted order. A tab, an empty value and UTF-8 bytes are
// accepted in values.
TEST(ChatRequestHeaders, CustomHeadersAndAuthorization) {
    const auto secret = credentials::SecretBuffer::copy_of("sk-test");
    domain::HeaderMap custom{
        {"X-Trace", "a\tb"}, {"x-trace", "later"}, {"X-Empty", ""}, {"X-Utf8", "caf\xC3\xA9"}};
    auto headers = build_request_headers(AuthMode::BearerCredential, custom, &secret);
    ASSERT_TRUE(headers.has_value());
    std::vector<std::pair<std::string, std::string>> got;
    // Collected in the order of the header map, so the comparison below checks the order as well.
    for (const auto& [name, value] : *headers)
        got.emplace_back(name, std::string(value.value()));
    // "X-Trace" sorts before "x-trace": the later one's value is sent.
    const std::vector<std::pair<std::string, std::string>> want{{"authorization", "Bearer sk-test"},
                                                                {"x-empty", ""},
                                                                {"x-trace", "later"},
                                                                {"x-utf8", "caf\xC3\xA9"}};
    EXPECT_EQ(got, want);
    // Only the header holding the secret is marked sensitive.
    EXPECT_TRUE(headers->at("authorization").sensitive());
    EXPECT_FALSE(headers->at("x-trace").sensitive());

    // No authorization without bearer mode, even with a secret.
    auto none = build_request_headers(AuthMode::None, {}, &secret);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // Bearer mode without a secret is an error, not a request without authorization.
    auto missing = build_request_headers(AuthMode::BearerCredential, {}, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, AiErrorKind::MissingCredential);
}

TEST(ChatRequestHeaders, RefusedHeaders) {
    using namespace std::string_literals;
    // First come names that custom headers may not set, in any letter case, because they belong to
    // the client, the connection or the credentials. Then come names that are no valid header
    // token, and values with control characters. The s suffix keeps the bytes after the NUL;
    // without it the value would be just "a".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Authorization", "x"},
        {"HOST", "x"},
        {"Content-Type", "text/plain"},
        {"content-length", "1"},
        {"Transfer-Encoding", "x"},
        {"Connection", "x"},
        {"Api-Key", "x"},
        {"X-API-KEY", "x"},
        {"x-auth-token", "x"},
        {"X Trace", "x"},
        {"X:Trace", "x"},
        {"", "x"},
        {"caf\xC3\xA9", "x"},
        {"X-Line", "a\nb"},
        {"X-Cr", "a\rb"},
        {"X-Nul", "a\0b"s},
        {"X-Del", "a\x7f"},
        {"X-Bell", "\x07"},
    };
    for (const auto& [name, value] : refused) {
        // One header at a time, so each entry has to be refused on its own account.
        const domain::HeaderMap custom{{name, value}};
        auto headers = build_request_headers(AuthMode::None, custom, nullptr);
        ASSERT_FALSE(headers.has_value()) << name;
        EXPECT_EQ(headers.error().kind, AiErrorKind::InvalidConfiguration) << name;
    }
    // A secret that would break the header line is refused the same way.
    const auto bad_secret = credentials::SecretBuffer::copy_of("sk\nInjected: 1");
    // The line break would otherwise start a header of its own after "Bearer sk".
    auto headers = build_request_headers(AuthMode::BearerCredential, {}, &bad_secret);
    ASSERT_FALSE(headers.has_value());
    EXPECT_EQ(headers.error().kind, AiErrorKind::InvalidConfiguration);
}

TEST(ChatRequest, PreparedRequestCarriesPostUrlAndContentType) {
    ChatRequest r = request();
    r.profile.auth_mode = AuthMode::BearerCredential;
    const auto secret = credentials::SecretBuffer::copy_of("sk-1");
    auto built = build_chat_request(client(), r, &secret);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->method, "POST");
    // The base address ends in /v1, and the chat path is appended to it.
    EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(built->headers.at("content-type").value(), "application/json");
    EXPECT_EQ(built->headers.at("authorization").value(), "Bearer sk-1");

    // A profile whose endpoint is no URL still builds; sending it fails.
    r.profile.endpoint = endpoint::ChatEndpoint();
    built = build_chat_request(client(), r, &secret);
    ASSERT_TRUE(built.has_value());
    // The missing URL is carried along as an empty optional, so the failure comes up only on
    // sending.
    EXPECT_FALSE(built->url.has_value());
}

}  // namespace
}  // namespace velnara::ai
