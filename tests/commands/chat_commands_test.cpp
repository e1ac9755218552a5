/*
 * Runs send_chat and discover_models against a real HTTP server on the loopback address, with
 * settings and a credential store supplied by a fixture. A test saves model profiles and secrets,
 * runs a command, then compares three things: the returned result or error, the events the sink
 * received, and the requests the server recorded. The request counts matter as much as the
 * messages, because a check that refuses must do so before anything leaves the machine. For model
 * discovery the main rule under test is that a stored key goes along only to the endpoint it was
 * saved for.
 */
#include "commands/chat_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "commands/command_fixture.hpp"
#include "services/ai/chat_test_support.hpp"
#include "services/credentials/credential_store.hpp"
#include "support/loopback_ai_server.hpp"

namespace velnara::commands {
namespace {

using ai::testing::CommandFixture;
using ai::testing::RecordingSink;
using domain::AuthMode;
namespace t = velnara::test;

// Builds the smallest request that passes the message check: one message with one text part. The
// ids are new on each call, so a test that compares them with the result has to keep the request
// it sent.
domain::SendChatRequest chat_request(const json::Uuid& profile_id, bool stream) {
    domain::SendChatRequest r;
    r.request_id = json::Uuid::generate_v4();
    r.session_id = json::Uuid::generate_v4();
    r.model_profile_id = profile_id;
    r.stream = stream;
    domain::ChatMessage m;
    m.id = json::Uuid::generate_v4();
    m.content.push_back(domain::TextPart{"Hi"});
    r.messages.push_back(m);
    return r;
}

// Success becomes "ok", so a single comparison covers both outcomes and a failed one prints the
// actual message.
std::string message_of(const std::expected<domain::ChatResult, CommandError>& r) {
    return r ? std::string("ok") : r.error().message;
}

class SendChat : public ::testing::Test {
  protected:
    // Declared before the fixture state, so it is destroyed after it and can still answer while
    // that state is torn down.
    t::LoopbackServer server;
    CommandFixture fx;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    // Answers in the form the request asks for. Both forms carry the same text, "Hel" and "lo" as
    // two stream events or "Hello" in one JSON body, so tests can expect equal content either way.
    SendChat() {
        server.route("POST", "/v1/chat/completions", [](const t::RecordedRequest& req) {
            // Looks for the flag as compact JSON, without a space after the colon. A body written
            // in another layout would get the plain reply.
            if (req.body.find(R"("stream":true)") != std::string::npos) {
                return t::sse_reply({t::sse_event(t::delta_chunk("content", "Hel")),
                                     t::sse_event(t::delta_chunk("content", "lo"))});
            }
            return t::json_reply(t::completion_body("Hello"));
        });
    }

    // Takes the request by value, so the caller's copy keeps its ids for later comparison. The
    // sink is read at the time of the call, which lets a test replace it between two sends.
    std::expected<domain::ChatResult, CommandError> send(domain::SendChatRequest r) {
        return send_chat(std::move(r), sink, fx.state);
    }
};

// Each step clears the obstacle that the step before it stopped at: first no messages, then
// settings that cannot be parsed, then a profile id that is not in the settings.
TEST_F(SendChat, ChecksComeFirstInOrder) {
    // No messages: refused before the settings are read, even unreadable ones.
    std::filesystem::create_directories(fx.state.settings.path().parent_path());
    { std::ofstream(fx.state.settings.path()) << "{ not json"; }
    auto empty = chat_request(json::Uuid::generate_v4(), true);
    empty.messages.clear();
    EXPECT_EQ(send(empty).error(), CommandError::empty_chat_request());
    EXPECT_EQ(send(empty).error().message, "A chat request needs at least one message.");

    EXPECT_EQ(send(chat_request(json::Uuid::generate_v4(), true)).error(),
              CommandError::settings_unavailable());

    // Replaces the broken file with valid settings. The profile saved here has its own id, so the
    // random one in the next request is not found.
    fx.save_models({CommandFixture::profile(server.url("/v1"), AuthMode::None)});
    EXPECT_EQ(message_of(send(chat_request(json::Uuid::generate_v4(), true))),
              "The selected model does not exist.");
    // These early refusals are only returned; no event goes to the sink, unlike the missing
    // credential tested further down.
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(server.request_count(), 0u);
}

// Calls the profile check directly, without server or settings.
TEST(SendChatProfileCheck, Conditions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(domain::ModelProfile&)> change;
        bool usable;
    };
    // The temperature range is 0 to 2 with both ends allowed, and leaving it unset is fine. NaN
    // needs its own case because comparisons with it are false, so a test for "below 0 or above 2"
    // would let it through. The blank name includes U+3000, the ideographic space, so blank means
    // more than ASCII white space.
    const std::vector<Case> cases = {
        {"blank name", [](auto& p) { p.name = " \t\u3000"; }, false},
        {"blank model", [](auto& p) { p.model = "  "; }, false},
        {"temperature 2.5", [](auto& p) { p.temperature = 2.5; }, false},
        {"temperature -0.1", [](auto& p) { p.temperature = -0.1; }, false},
        {"temperature NaN", [&](auto& p) { p.temperature = nan; }, false},
        {"temperature infinite", [&](auto& p) { p.temperature = inf; }, false},
        {"extra body array", [](auto& p) { p.extra_body = json::Value::array(); }, false},
        {"temperature 0", [](auto& p) { p.temperature = 0.0; }, true},
        {"temperature 2", [](auto& p) { p.temperature = 2.0; }, true},
        {"no temperature", [](auto& p) { p.temperature.reset(); }, true},
    };
    for (const Case& c : cases) {
        // Each case changes one field of a fresh profile. The cases expected to be usable show
        // that the starting profile itself passes.
        domain::ModelProfile p =
            CommandFixture::profile("http://127.0.0.1:9/v1", AuthMode::BearerCredential);
        c.change(p);
        EXPECT_EQ(domain::usable_model_profile(p), c.usable) << c.name;
    }

    // The settings store refuses such profiles when it loads the file, so
    // send_chat's own check is seen only through this function.
}

TEST_F(SendChat, StreamedReplyWithTheStoredSecret) {
    domain::ModelProfile p = CommandFixture::profile(server.url("/v1"), AuthMode::BearerCredential);
    fx.save_models({p});
    // The secret has a space at both ends to show that the stored value is used as it is, in
    // contrast to a typed credential, which discover_models trims.
    ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(p.id), " sk-spaces-kept "));
    auto request = chat_request(p.id, true);
    auto r = send(request);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->request_id, request.request_id);
    EXPECT_EQ(r->session_id, request.session_id);
    EXPECT_EQ(r->content, "Hello");
    // The deltas arrive in the order of the stream, and the closing event repeats the whole text
    // joined from them.
    EXPECT_EQ(sink->described(), (std::vector<std::string>{"delta:content:Hel", "delta:content:lo",
                                                           "completed:Hello|"}));
    // Two spaces: one separates the scheme from the token, the other is the first character of the
    // secret. The space at the end is missing because HTTP does not count white space around a
    // header value as part of it.
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer  sk-spaces-kept");
    // A finished request must not remain listed as active.
    EXPECT_EQ(fx.ai.active_requests().size(), 0u);
}

TEST_F(SendChat, PlainReplyGivesCompletedOnly) {
    domain::ModelProfile p = CommandFixture::profile(server.url("/v1"), AuthMode::None);
    fx.save_models({p});
    // A secret is stored although the profile uses no authentication. Without it, the missing
    // header below would prove little.
    ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(p.id), "sk-unused"));
    auto r = send(chat_request(p.id, false));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->content, "Hello");
    EXPECT_EQ(sink->described(), std::vector<std::string>{"completed:Hello|"});
    // A profile without credentials never reads the store, nor sends a secret.
    EXPECT_EQ(fx.store->get_count(), 0u);
    EXPECT_FALSE(server.requests().at(0).header("authorization").has_value());
}

TEST_F(SendChat, MissingSecretAndFailingStore) {
    domain::ModelProfile p = CommandFixture::profile(server.url("/v1"), AuthMode::BearerCredential);
    fx.save_models({p});
    auto r = send(chat_request(p.id, true));
    // The same text is delivered twice, as the returned error and as an event to the sink.
    EXPECT_EQ(r.error(), CommandError::ai_unavailable("The model credential is not configured."));
    EXPECT_EQ(sink->described(),
              std::vector<std::string>{"error:The model credential is not configured."});

    // A store that fails is told apart from one without the secret: the command returns a
    // different error and emits no event. The count of 1 below is the event of the first send.
    fx.store->set_unavailable(true);
    auto failed = send(chat_request(p.id, true));
    EXPECT_EQ(failed.error(), CommandError::credential_unavailable());
    EXPECT_EQ(sink->events().size(), 1u);  // nothing more
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SendChat, CancelledRequestAnswersAfterItsCancelledEvent) {
    // Takes the place of the route set in the constructor. The reply sends one chunk and then
    // stalls, so the stream does not complete by itself and the cancellation is what ends it.
    server.route("POST", "/v1/chat/completions", [](const t::RecordedRequest&) {
        t::Reply r = t::sse_reply({t::sse_event(t::delta_chunk("content", "partial"))}, false);
        r.body.push_back(t::Action::stall());
        return r;
    });
    domain::ModelProfile p = CommandFixture::profile(server.url("/v1"), AuthMode::None);
    fx.save_models({p});
    auto request = chat_request(p.id, true);
    // Cancels from within the delivery of the first delta, which fixes the order without timing:
    // the request is surely running and has already produced text. The lambda refers to the local
    // request, which lives until send returns.
    sink->on_emit = [&](const domain::ChatStreamEvent& e) {
        if (std::holds_alternative<domain::ChatDeltaEvent>(e))
            fx.ai.cancel_request(request.request_id);
    };
    auto r = send(request);
    EXPECT_EQ(r.error(), CommandError::ai_unavailable("The request was cancelled."));
    EXPECT_EQ(sink->described(), (std::vector<std::string>{"delta:content:partial", "cancelled"}));
}

TEST_F(SendChat, ServiceFailuresAnswerWithTheKindsText) {
    server.route("POST", "/v1/chat/completions", t::json_reply(R"({"error":"no"})", 404));
    domain::ModelProfile p = CommandFixture::profile(server.url("/v1"), AuthMode::None);
    fx.save_models({p});
    auto r = send(chat_request(p.id, false));
    // The answer is a fixed sentence for this kind of failure; the "no" from the service's own
    // body does not appear in it.
    EXPECT_EQ(r.error(), CommandError::ai_unavailable("The AI service rejected the request."));
    EXPECT_EQ(sink->described(),
              std::vector<std::string>{"error:The AI service rejected the request."});

    // A new sink drops the events of the first send. Delivery now fails at event 0, and although
    // the server still answers 404, the command reports the failed delivery instead.
    sink = std::make_shared<RecordingSink>();
    sink->fail_at = 0;
    r = send(chat_request(p.id, false));
    EXPECT_EQ(r.error(), CommandError::ai_unavailable("The chat update could not be delivered."));
}

// ---- discover_models -----------------------------------------------------------------

class DiscoverModels : public ::testing::Test {
  protected:
    t::LoopbackServer server;
    CommandFixture fx;
    // Shared by request() and store_profile(), which is how the command connects a discovery
    // request with the saved profile and its stored key.
    json::Uuid profile_id = json::Uuid::generate_v4();

    // The list has a duplicate and a padded name, so the default reply also exercises the clean-up
    // of names.
    DiscoverModels() {
        server.route("GET", "/v1/models",
                     t::json_reply(t::models_body({"b-model", " a-model ", "b-model"})));
    }

    // An empty endpoint stands for the test server's own "/v1".
    domain::DiscoverModelsRequest request(AuthMode mode,
                                          std::optional<std::string> credential = std::nullopt,
                                          domain::HeaderMap headers = {},
                                          std::string endpoint = "") {
        domain::DiscoverModelsRequest r;
        r.model_profile_id = profile_id;
        // The parse result is dereferenced unchecked, so tests must pass addresses that parse.
        r.endpoint =
            *endpoint::parse_chat_endpoint(endpoint.empty() ? server.url("/v1") : endpoint);
        r.auth_mode = mode;
        r.custom_headers = std::move(headers);
        r.credential = std::move(credential);
        return r;
    }

    // Reduces a result to "ok" or the error text, for tests in which the list of models does not
    // matter.
    std::string message(domain::DiscoverModelsRequest r) {
        auto got = discover_models(std::move(r), fx.state);
        return got ? std::string("ok") : got.error().message;
    }

    // The profile saved under `profile_id` at `endpoint`, its key in the store.
    void store_profile(const std::string& endpoint, std::string_view secret) {
        // The helper's profile has another id, which is overwritten with the fixture's before
        // saving. The key is stored under that same id, as the command looks it up there. The
        // function returns void because ASSERT_TRUE needs that.
        domain::ModelProfile p = CommandFixture::profile(endpoint, AuthMode::BearerCredential);
        p.id = profile_id;
        fx.save_models({p});
        ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(profile_id), secret));
    }
};

TEST_F(DiscoverModels, ListsTheModelsWithTheGivenCredential) {
    // A different key is in the store, so the header shows which one was chosen, and the read
    // count of 0 shows that the store was not even asked.
    ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(profile_id), "sk-stored"));
    auto got = discover_models(
        request(AuthMode::BearerCredential, "  sk-typed \n", {{"X-Org", "team"}}), fx.state);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Names are trimmed and later duplicates dropped, while the order of the service is kept:
    // "b-model" stays ahead of "a-model".
    EXPECT_EQ(*got, (std::vector<std::string>{"b-model", "a-model"}));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/v1/models");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-typed");
    EXPECT_EQ(sent[0].header("x-org"), "team");
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_EQ(fx.store->get_count(), 0u);
}

TEST_F(DiscoverModels, CredentialChoice) {
    store_profile(server.url("/v1"), "sk-stored");
    // White space only falls back to the stored secret.
    EXPECT_EQ(message(request(AuthMode::BearerCredential, " \t ")), "ok");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-stored");
    // No credentials at all: a given one is ignored and the store is not asked.
    const auto reads = fx.store->get_count();
    EXPECT_EQ(message(request(AuthMode::None, "sk-typed")), "ok");
    EXPECT_FALSE(server.requests().back().header("authorization").has_value());
    EXPECT_EQ(fx.store->get_count(), reads);
    // Neither given nor stored: nothing is sent.
    ASSERT_TRUE(fx.store->delete_secret(credentials::model_credential_key(profile_id)));
    // The profile is still saved and its endpoint matches; the secret alone is gone. The request
    // count must therefore stay where it is.
    const auto sent = server.request_count();
    EXPECT_EQ(message(request(AuthMode::BearerCredential)),
              "The model credential is not configured.");
    EXPECT_EQ(server.request_count(), sent);
    // A failing store gives its own message and does not pass for a credential that was never
    // configured.
    fx.store->set_unavailable(true);
    EXPECT_EQ(message(request(AuthMode::BearerCredential)),
              "The model credential could not be updated.");
}

TEST_F(DiscoverModels, StoredSecretGoesOnlyToItsOwnEndpoint) {
    t::LoopbackServer other;
    other.route("GET", "/v1/models", t::json_reply(t::models_body({"x"})));
    // Answers 404, so a request that did get through would show as a rejection instead of the
    // expected message.
    other.route("GET", "/missing/models", t::json_reply("{}", 404));
    store_profile(server.url("/v1"), "sk-stored");
    struct Case {
        std::string endpoint;
        std::optional<std::string> credential;
        std::string expected;
    };
    const std::string not_configured = "The model credential is not configured.";
    // The stored key is held back when the server differs and also when only the path does, as
    // with "/elsewhere". A blank credential counts as none, so it cannot get round the comparison.
    // A trailing slash, or the full chat path with an empty fragment, still leads to the saved
    // "/v1".
    const std::vector<Case> cases = {
        {other.url("/v1"), std::nullopt, not_configured},
        {other.url("/v1"), " \t", not_configured},
        {other.url("/missing"), std::nullopt, not_configured},
        {server.url("/elsewhere"), std::nullopt, not_configured},
        // Written otherwise, normalised the same: the stored key goes along.
        {server.url("/v1/"), std::nullopt, "ok"},
        {server.url("/v1/chat/completions#"), " ", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message(request(AuthMode::BearerCredential, c.credential, {}, c.endpoint)),
                  c.expected)
            << c.endpoint;
    // Being refused is not enough: the other server must not have seen a connection that carried a
    // request, with or without a key.
    EXPECT_EQ(other.request_count(), 0u);
    for (const t::RecordedRequest& r : server.requests())
        EXPECT_EQ(r.header("authorization"), "Bearer sk-stored");
    // One request for each of the two cases that end in "ok".
    EXPECT_EQ(server.request_count(), 2u);

    // A key typed with the other endpoint is the one it gets.
    EXPECT_EQ(message(request(AuthMode::BearerCredential, "sk-typed", {}, other.url("/v1"))), "ok");
    EXPECT_EQ(other.requests().at(0).header("authorization"), "Bearer sk-typed");

    // An unsaved profile, or unreadable settings: no stored key either.
    fx.save_models({});
    // The endpoint is the one that worked before and the secret is still in the store. With no
    // saved profile to compare against, the key is not used.
    EXPECT_EQ(message(request(AuthMode::BearerCredential)), not_configured);
    { std::ofstream(fx.state.settings.path()) << "{ not json"; }
    EXPECT_EQ(message(request(AuthMode::BearerCredential)), not_configured);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DiscoverModels, HeaderChecks) {
    fx.store->set_unavailable(true);  // the first check comes before any credential read
    // The first group covers a blank name, line breaks inside a value and names that carry
    // credentials. A line break would let one value start a further header line.
    for (const domain::HeaderMap& headers : std::vector<domain::HeaderMap>{{{"   ", "x"}},
                                                                           {{"X-Ok", "a\nb"}},
                                                                           {{"X-Ok", "a\rb"}},
                                                                           {{"Authorization", "x"}},
                                                                           {{"X-API-Key", "x"}},
                                                                           {{"x-auth-token", "x"}},
                                                                           {{"api-key", "x"}}}) {
        EXPECT_EQ(message(request(AuthMode::BearerCredential, "sk", headers)), "自定义请求头无效。")
            << headers.begin()->first;
    }
    fx.store->set_unavailable(false);
    // These pass the first check and are stopped by a later one with another message. "
    // Authorization" belongs here because of its leading space: the first check compares the name
    // untrimmed.
    for (const domain::HeaderMap& headers : std::vector<domain::HeaderMap>{
             {{"Host", "x"}}, {{"X Trace", "x"}}, {{" Authorization", "x"}}}) {
        EXPECT_EQ(message(request(AuthMode::None, std::nullopt, headers)),
                  "The model configuration is invalid.")
            << headers.begin()->first;
    }
    // Counts over both groups, so none of these headers reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiscoverModels, RepliesAndAddresses) {
    server.route("GET", "/denied/models", t::json_reply("{}", 401));
    // A bare array is refused even though its entry looks right, because the list has to sit under
    // "data". An empty "data" list, in contrast, is a valid answer with no models.
    server.route("GET", "/bare/models", t::json_reply(R"([{"id":"x"}])"));
    server.route("GET", "/gateway/models", t::json_reply(t::models_body({"g"})));
    server.route("GET", "/empty/models", t::json_reply(R"({"data":[]})"));
    // A list padded past the bound of a reply body with white space JSON allows.
    server.route("GET", "/padded/models",
                 t::json_reply(t::models_body({"x"}) + std::string(ai::max_reply_body_bytes, ' ')));
    EXPECT_EQ(message(request(AuthMode::None, std::nullopt, {}, server.url("/denied"))),
              "The AI service rejected the request.");
    EXPECT_EQ(message(request(AuthMode::None, std::nullopt, {}, server.url("/bare"))),
              "The AI service returned an invalid response.");
    EXPECT_EQ(message(request(AuthMode::None, std::nullopt, {}, server.url("/empty"))), "ok");
    // The padding alone is as long as the limit, so the body exceeds it by the length of the list.
    // The JSON is otherwise valid, which leaves the size as the cause of the refusal.
    EXPECT_EQ(message(request(AuthMode::None, std::nullopt, {}, server.url("/padded"))),
              "The AI service returned an invalid response.");
    EXPECT_EQ(
        message(request(AuthMode::None, std::nullopt, {}, server.url("/gateway/custom-chat?x=1#"))),
        "ok");
    // The models address is derived from the chat address: "custom-chat" gives way to "models",
    // and the query and fragment are dropped.
    EXPECT_EQ(server.requests().back().target, "/gateway/models");
    // No server listens on this port, so the connection itself fails. That has its own message,
    // apart from the one for a service that answers with an error.
    EXPECT_EQ(message(request(AuthMode::None, std::nullopt, {},
                              "http://127.0.0.1:" + std::to_string(t::unused_port()) + "/v1")),
              "The AI service could not be reached.");
}

}  // namespace
}  // namespace velnara::commands
