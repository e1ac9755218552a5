/*
 * Runs whole chat requests against servers on the local machine and checks three things: the
 * result, the events the sink received, and what was sent. A test sets up a server reply, builds a
 * request for its address and runs it through start_chat_stream, either on its own thread or on a
 * second one when it has to be cancelled meanwhile. The first part is a table of failures,
 * followed by completed streams, the size bound, and cancellation through the client's table of
 * active requests. Where a reply stalls, time limits tell a prompt end from one by time-out.
 */
#include "services/ai/chat_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "json/parser.hpp"
#include "services/ai/chat_test_support.hpp"
#include "support/loopback_ai_server.hpp"
#include "support/row_name.hpp"

namespace velnara::ai {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using domain::AuthMode;
using testing::make_request;
using testing::RecordingSink;
namespace t = velnara::test;

// The base address of a target ends in /v1; the client appends the rest.
constexpr const char* chat_path = "/v1/chat/completions";

// Wraps data as one HTTP chunk: its length in hex, a line break, the data and another line break,
// so 26 bytes start with "1a". The closing chunk of size zero is not added, so a connection closed
// after this leaves the body cut off.
std::string chunked(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// A correct head for a stream, so that what fails in the rows using it is the body.
const std::string sse_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// One complete event carrying a piece of answer text.
std::string content(std::string_view text) {
    return t::sse_event(t::delta_chunk("content", text));
}

// What a finished request leaves behind: its return value and its events as short strings such as
// "delta:content:a" or "cancelled".
struct Outcome {
    std::expected<domain::ChatResult, AiError> result;
    std::vector<std::string> events;
};

// Runs the request on the calling thread and returns when it has ended. Pass a sink to look at the
// events themselves or to make it fail; otherwise each call gets a new one.
Outcome run(AiClient& client, ChatRequest request, std::optional<std::string> secret = std::nullopt,
            std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>()) {
    std::optional<credentials::SecretBuffer> buffer;
    if (secret)
        buffer = credentials::SecretBuffer::copy_of(*secret);
    auto result = start_chat_stream(client, std::move(request), std::move(buffer), sink).run();
    return {std::move(result), sink->described()};
}

// The default is far longer than the tests should take, so a request that hangs shows up in their
// shorter limits. The time-out rows pass 400ms instead.
AiClient make_client(std::chrono::milliseconds timeout = 20s) {
    return AiClient(*HttpClient::create(HttpClientOptions{timeout}));
}

// A request running on its own thread, as each chat request does. A test
// that ends early cancels it, so that the thread never outlives the client.
struct Running {
    // Only a reference: the client has to be declared before the Running that uses it.
    AiClient& client;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ChatRequest request;
    std::future<std::expected<domain::ChatResult, AiError>> result;
    // Must stay the last member. Members are destroyed in reverse order, so the thread is joined
    // while the result, the request and the sink still exist.
    std::jthread thread;

    // The request is copied into the member before the parameter is moved into the task; the copy
    // supplies the id for cancelling.
    Running(AiClient& c, ChatRequest r) : client(c), request(r) {
        // The task holds its own share of the sink. It is mutable because the captured request is
        // moved out when the task runs.
        std::packaged_task<std::expected<domain::ChatResult, AiError>()> task(
            [&c, r = std::move(r), sink = sink]() mutable {
                return start_chat_stream(c, std::move(r), std::nullopt, sink).run();
            });
        // The future has to be taken before the task is moved into the thread.
        result = task.get_future();
        thread = std::jthread(std::move(task));
    }
    // Runs before the members are destroyed, so the join that follows does not have to wait for a
    // stalled reply to time out. For a request that has already ended there is no entry left and
    // the call does nothing.
    ~Running() { client.cancel_request(request.request_id); }
};

// ---- the failure table ---------------------------------------------------------

struct Target {
    // At most one of the two servers is set, and none when nothing should be listening. The server
    // lives as long as the Target, so keep it until the request has ended.
    std::unique_ptr<t::LoopbackServer> http;
    std::unique_ptr<t::RawServer> raw;
    std::string base;
};

// A server that speaks proper HTTP, for replies that are wrong only in their status, type or
// content.
Target loopback(t::Reply reply) {
    Target target;
    target.http = std::make_unique<t::LoopbackServer>();
    target.http->route("POST", chat_path, std::move(reply));
    target.base = target.http->url("/v1");
    return target;
}

// A server that plays its script byte by byte, for what a proper server would not do: cutting a
// body, resetting the connection or not answering.
Target raw(std::vector<t::Action> script) {
    Target target;
    target.raw = std::make_unique<t::RawServer>(std::move(script));
    target.base = target.raw->url("/v1");
    return target;
}

// Uses a port that was just found unused, so the connection is refused.
Target nothing_listening() {
    Target target;
    target.base = "http://127.0.0.1:" + std::to_string(t::unused_port()) + "/v1";
    return target;
}

t::Reply with_status(t::Reply reply, int status) {
    reply.status = status;
    return reply;
}

t::Reply with_type(t::Reply reply, std::string type) {
    reply.content_type = std::move(type);
    return reply;
}

// The target is a function, so that its server starts when the test runs and not when the table is
// built.
struct Row {
    std::string name;
    bool stream;
    std::function<Target()> target;
    std::optional<AiError> error;  // none: completes
    std::vector<std::string> events;
    std::chrono::milliseconds timeout = 20s;
};

// The event text of an error kind with the prefix the sink's description puts before it.
const std::string unreachable = "error:The AI service could not be reached.";
const std::string rejected = "error:The AI service rejected the request.";
const std::string invalid = "error:The AI service returned an invalid response.";

// Every failure gives its kind and exactly one final event; the deltas before
// it are kept. One row a case, grouped by what decides the outcome.
class ChatStreamFailure : public ::testing::TestWithParam<Row> {};

// Runs one row from start to end and checks the error, the full list of events, the ids they carry
// and that the request has left the client's table.
TEST_P(ChatStreamFailure, GivesItsKindAndOneFinalEvent) {
    const Row& row = GetParam();
    Target target = row.target();
    AiClient client = make_client(row.timeout);
    ChatRequest request = make_request(target.base, row.stream);
    // The ids are copied now because the request is moved into the run below.
    const auto request_id = request.request_id;
    const auto session_id = request.session_id;
    auto sink = std::make_shared<RecordingSink>();
    Outcome out = run(client, std::move(request), std::nullopt, sink);
    if (row.error) {
        // The text after << is evaluated only when the check fails, so the content is read only if
        // there is a result.
        ASSERT_FALSE(out.result.has_value()) << out.result->content;
        // Compares the debug texts, which include the status: HttpStatus(500) does not pass for
        // HttpStatus(201).
        EXPECT_EQ(ai_error_debug(out.result.error()), ai_error_debug(*row.error));
    } else {
        EXPECT_TRUE(out.result.has_value()) << ai_error_debug(out.result.error());
    }
    EXPECT_EQ(out.events, row.events);
    for (const auto& e : sink->events())
        EXPECT_EQ(testing::ids_of(e), std::pair(request_id, session_id));
    // However the request ended, an entry left behind would block its id for later requests.
    EXPECT_EQ(client.active_requests().size(), 0u);
}

// GoogleTest accepts only letters, digits and underscores in these names, while the rows are named
// in plain words.
std::string failure_row_name(const ::testing::TestParamInfo<Row>& info) {
    return t::row_name(info.param.name);
}

// The service cannot be reached or stops answering: a transport failure.
std::vector<Row> unreachable_rows() {
    // The rows share this error kind; they differ in when the connection is lost, which decides
    // whether a delta comes before the error.
    const AiError transport = make_error(AiErrorKind::Transport);
    return {
        {"nothing listening, streamed", true, nothing_listening, transport, {unreachable}},
        {"nothing listening, plain", false, nothing_listening, transport, {unreachable}},
        {"chunked body cut",
         true,
         [] {
             // The connection closes without the final zero-size chunk, so the body is known to be
             // incomplete.
             return raw({t::Action::write(sse_head + chunked(content("a"))), t::Action::close()});
         },
         transport,
         {"delta:content:a", unreachable}},
        {"connection reset",
         true,
         [] {
             // The pause gives the client time to read the chunk. A reset can discard data that
             // has arrived but not been read, and the delta would then be missing.
             return raw({t::Action::write(sse_head + chunked(content("a"))),
                         t::Action::pause(100ms), t::Action::reset()});
         },
         transport,
         {"delta:content:a", unreachable}},
        {"time-out while streaming",
         true,
         [] {
             // Passing false leaves out the closing [DONE]. The stall then keeps the connection
             // open without data until the 400ms are over.
             t::Reply r = t::sse_reply({content("a")}, false);
             r.body.push_back(t::Action::stall());
             return loopback(r);
         },
         transport,
         {"delta:content:a", unreachable},
         400ms},
        {"time-out before the head, plain",
         false,
         [] { return raw({t::Action::stall()}); },
         transport,
         {unreachable},
         400ms},
        {"time-out before the head, streamed",
         true,
         [] { return raw({t::Action::stall()}); },
         transport,
         {unreachable},
         400ms},
    };
}
INSTANTIATE_TEST_SUITE_P(Unreachable, ChatStreamFailure, ::testing::ValuesIn(unreachable_rows()),
                         failure_row_name);

// The status line decides: only 200 streams, a plain reply reads any 2xx, redirects are not
// followed.
std::vector<Row> http_status_rows() {
    // The refused replies include some with a perfectly readable body, to show that the status is
    // judged before the content. A 201 fails a streamed request but not a plain one.
    return {
        {"streamed 500",
         true,
         [] { return loopback(t::json_reply("{}", 500)); },
         AiError::http_status(500),
         {rejected}},
        {"streamed 201",
         true,
         [] { return loopback(with_status(t::sse_reply({content("a")}), 201)); },
         AiError::http_status(201),
         {rejected}},
        {"plain 201 is read",
         false,
         [] { return loopback(t::json_reply(t::completion_body("ok"), 201)); },
         std::nullopt,
         {"completed:ok|"}},
        {"plain 500",
         false,
         [] { return loopback(t::json_reply("not even json", 500)); },
         AiError::http_status(500),
         {rejected}},
        {"redirect not followed",
         false,
         [] {
             // The body is a valid completion, so a client that ignored the status would report
             // "moved" as the answer.
             t::Reply r = t::json_reply(t::completion_body("moved"), 302);
             r.headers.emplace_back("Location", "/v1/chat/completions");
             return loopback(r);
         },
         AiError::http_status(302),
         {rejected}},
    };
}
INSTANTIATE_TEST_SUITE_P(HttpStatus, ChatStreamFailure, ::testing::ValuesIn(http_status_rows()),
                         failure_row_name);

// What a streamed reply must be: its content type, its text and its ending.
std::vector<Row> event_stream_rows() {
    const AiError invalid_response = make_error(AiErrorKind::InvalidResponse);
    const AiError api = make_error(AiErrorKind::Api);
    // Deltas sent before the fault stay in the expected events, and nothing sent after it appears
    // there.
    return {
        {"streamed as application/json",
         true,
         [] { return loopback(with_type(t::sse_reply({content("a")}), "application/json")); },
         invalid_response,
         {invalid}},
        {"streamed without content type",
         true,
         [] {
             // Written by hand because the head must lack a content type. The body is a complete
             // stream, so only the missing type can be the cause.
             return raw({t::Action::write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                          content("a") + "data: [DONE]\n\n")});
         },
         invalid_response,
         {invalid}},
        {"content type with parameters",
         true,
         [] {
             // The type is compared without regard to letter case, and the parameter after the
             // semicolon does not matter.
             return loopback(
                 with_type(t::sse_reply({content("a")}), "Text/Event-Stream; charset=utf-8"));
         },
         std::nullopt,
         {"delta:content:a", "completed:a|"}},
        {"invalid UTF-8",
         true,
         [] {
             // "b" is in the same reply after the bad byte and must not be delivered.
             return loopback(t::sse_reply({content("a"), "data: \xFF\n\n", content("b")}));
         },
         invalid_response,
         {"delta:content:a", invalid}},
        {"invalid UTF-8 inside a chunk's text",
         true,
         [] {
             // Bad bytes end the stream even inside the JSON of an event, whereas an event that is
             // valid text but not JSON is skipped, as a later test shows.
             return loopback(t::sse_reply(
                 {content("a"), t::sse_event("{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}"),
                  content("b")}));
         },
         invalid_response,
         {"delta:content:a", invalid}},
        {"unusable event id",
         true,
         [] { return loopback(t::sse_reply({"id: 1\x02\n" + content("a")})); },
         invalid_response,
         {invalid}},
        {"clean end before [DONE]",
         true,
         [] {
             // The reply itself ends correctly, but without [DONE] the answer may be incomplete
             // and is not accepted.
             return loopback(t::sse_reply({content("a"), content("b")}, false));
         },
         invalid_response,
         {"delta:content:a", "delta:content:b", invalid}},
        {"[DONE] without its blank line at the end",
         true,
         [] {
             // An event counts only once its blank line has arrived, so this [DONE] is not seen.
             return loopback(t::sse_reply({content("a"), "data: [DONE]\n"}, false));
         },
         invalid_response,
         {"delta:content:a", invalid}},
        {"chunk with error null",
         true,
         [] {
             // The mere presence of the "error" member counts, even when its value is null.
             return loopback(t::sse_reply({content("a"), t::sse_event(R"({"error":null})")}));
         },
         api,
         {"delta:content:a", rejected}},
    };
}
INSTANTIATE_TEST_SUITE_P(EventStream, ChatStreamFailure, ::testing::ValuesIn(event_stream_rows()),
                         failure_row_name);

// What a plain reply must be.
std::vector<Row> plain_body_rows() {
    const AiError invalid_response = make_error(AiErrorKind::InvalidResponse);
    const AiError api = make_error(AiErrorKind::Api);
    // A plain reply has no deltas, so each failed row expects just the error event.
    return {
        {"plain body not JSON",
         false,
         [] { return loopback(t::json_reply("<html>")); },
         invalid_response,
         {invalid}},
        {"plain body with trailing garbage",
         false,
         [] { return loopback(t::json_reply(t::completion_body("x") + "x")); },
         invalid_response,
         {invalid}},
        {"plain error member",
         false,
         [] { return loopback(t::json_reply(R"({"error":{"message":"quota"}})")); },
         api,
         {rejected}},
        {"plain without a message",
         false,
         [] { return loopback(t::json_reply(R"({"choices":[]})")); },
         invalid_response,
         {invalid}},
        {"time-out in a plain body",
         false,
         [] {
             // The head has arrived, so running out of time here is an invalid response and not a
             // transport failure as in the rows that stall before the head. The last write would
             // complete the JSON, and "late" must not turn up as an answer.
             t::Reply r = t::json_reply(R"({"choices":)");
             r.body.push_back(t::Action::stall());
             r.body.push_back(t::Action::write(R"([{"message":{"content":"late"}}]})"));
             return loopback(r);
         },
         invalid_response,
         {invalid},
         400ms},
    };
}
INSTANTIATE_TEST_SUITE_P(PlainBody, ChatStreamFailure, ::testing::ValuesIn(plain_body_rows()),
                         failure_row_name);

// Requests that fail without reaching the server, which could have answered them properly. The
// final count covers the three runs together.
TEST(ChatStream, FailuresBeforeSending) {
    t::LoopbackServer server;
    server.route("POST", chat_path, t::sse_reply({content("a")}));
    AiClient client = make_client();

    // A bearer profile without a secret: one error event, nothing sent.
    Outcome out = run(client, make_request(server.url("/v1"), true, AuthMode::BearerCredential));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, AiErrorKind::MissingCredential);
    EXPECT_EQ(out.events,
              std::vector<std::string>{"error:The model credential is not configured."});

    // An endpoint that is no URL: refused by the stream reader, a transport
    // failure when sent plainly.
    for (bool stream : {true, false}) {
        ChatRequest request = make_request(server.url("/v1"), stream);
        request.profile.endpoint = endpoint::ChatEndpoint();
        out = run(client, std::move(request));
        ASSERT_FALSE(out.result.has_value());
        // The same missing URL gives different kinds: the streamed request is refused as bad
        // configuration, the plain one fails like any connection that cannot be made.
        EXPECT_EQ(out.result.error().kind,
                  stream ? AiErrorKind::InvalidConfiguration : AiErrorKind::Transport);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- completed streams -------------------------------------------------------------

TEST(ChatStream, StreamedReplyBecomesDeltasThenCompleted) {
    t::LoopbackServer server;
    // The replies to skip stand between those that count: a comment, a null content, text that is
    // no JSON and an object without choices give no events. For reasoning, "reasoning_content" is
    // used first and "reasoning" when that is empty; "thinking" is ignored beside a filled
    // "reasoning_content". Content may also be an array of text parts, and the fields event, id
    // and retry do not disturb the data.
    server.route(
        "POST", chat_path,
        t::sse_reply({
            ": keep-alive comment\n\n",
            content("Hel"),
            t::sse_event(R"({"choices":[{"delta":{"content":"lo","reasoning_content":"think"}}]})"),
            t::sse_event(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":" more"}}]})"),
            t::sse_event(
                R"({"choices":[{"delta":{"reasoning_content":"rc","thinking":"ignored"}}]})"),
            t::sse_event(R"({"choices":[{"delta":{"content":null}}]})"),
            t::sse_event(R"({"choices":[{"delta":{"content":[{"type":"text","text":"!"}]}}]})"),
            t::sse_event("not json at all"),
            t::sse_event(R"({"id":"no choices"})"),
            "event: message\nid: 9\nretry: 10\ndata: {\"choices\":[{\"delta\":{\"content\":\" "
            "end\"}}]}\n\n",
        }));
    AiClient client = make_client();
    ChatRequest request = make_request(server.url("/v1"), true, AuthMode::BearerCredential);
    const auto request_id = request.request_id;
    Outcome out = run(client, request, "sk-loopback");
    ASSERT_TRUE(out.result.has_value()) << ai_error_debug(out.result.error());
    EXPECT_EQ(out.result->request_id, request_id);
    // The deltas joined in order: "Hel", "lo", "!" and " end". The reasoning is joined apart from
    // them, as "think", " more" and "rc".
    EXPECT_EQ(out.result->content, "Hello! end");
    EXPECT_EQ(out.result->reasoning, "think morerc");
    // A chunk with both texts gives two events, the content first. The completed event repeats
    // both full texts.
    EXPECT_EQ(out.events, (std::vector<std::string>{
                              "delta:content:Hel", "delta:content:lo", "delta:reasoning:think",
                              "delta:reasoning: more", "delta:reasoning:rc", "delta:content:!",
                              "delta:content: end", "completed:Hello! end|think morerc"}));

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, chat_path);
    EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-loopback");
    // An Expect header would make the client hold back the body until the server agrees.
    EXPECT_EQ(sent[0].header_count("expect"), 0u);
    EXPECT_EQ(
        sent[0].body,
        R"({"messages":[{"content":"Hello","role":"user"}],"model":"test-model","stream":true})");
}

// The event's data must be [DONE] apart from white space around it. Data lines are joined by line
// breaks, so "data:", "data: [DONE]" and "data:" give the marker with a line break on either side.
// In lower case it is ordinary data that is not JSON and is skipped. Text after the marker is not
// read, and an empty answer still counts as completed.
TEST(ChatStream, DoneEndsTheStreamOnlyInItsExactForm) {
    struct Case {
        std::vector<std::string> events;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"data:   [DONE]  \n\n"}, {"completed:|"}},
        {{"data:\ndata: [DONE]\ndata:\n\n"}, {"completed:|"}},  // line breaks around it
        {{content("a"), "data: [done]\n\n", content("b"), "data: [DONE]\n\n"},
         {"delta:content:a", "delta:content:b", "completed:ab|"}},
        {{t::sse_event(t::delta_chunk("reasoning_content", "only")), "data: [DONE]\n\n"},
         {"delta:reasoning:only", "completed:|only"}},
        {{"data: [DONE]\n\n", content("after")}, {"completed:|"}},
    };
    AiClient client = make_client();
    for (const Case& c : cases) {
        t::LoopbackServer server;
        // False, because each case brings its own ending.
        server.route("POST", chat_path, t::sse_reply(c.events, false));
        Outcome out = run(client, make_request(server.url("/v1"), true));
        EXPECT_TRUE(out.result.has_value());
        EXPECT_EQ(out.events, c.expected) << c.events.front();
    }
}

// Even with reasoning in the reply there is no delta; both texts come in the completed event.
TEST(ChatStream, PlainReplyGivesOnlyTheCompletedEvent) {
    t::LoopbackServer server;
    server.route(
        "POST", chat_path,
        t::json_reply(R"({"choices":[{"message":{"content":"Hi","reasoning_content":"why"}}]})"));
    AiClient client = make_client();
    Outcome out = run(client, make_request(server.url("/v1"), false));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->content, "Hi");
    EXPECT_EQ(out.result->reasoning, "why");
    EXPECT_EQ(out.events, std::vector<std::string>{"completed:Hi|why"});
    EXPECT_EQ(server.requests().at(0).header("accept").value_or(""), "*/*");
}

// ---- the size bound -------------------------------------------------------------------------

// An event as its kind and the sizes of its texts: the answers here are too long to show.
std::string shape(const domain::ChatStreamEvent& event) {
    // Deltas and completed events are reduced to sizes, for example "content:5" or
    // "completed:5|0".
    if (const auto* d = std::get_if<domain::ChatDeltaEvent>(&event))
        return (d->kind == domain::DeltaKind::Content ? "content:" : "reasoning:") +
               std::to_string(d->text.size());
    if (const auto* c = std::get_if<domain::ChatCompletedEvent>(&event))
        return "completed:" + std::to_string(c->content.size()) + "|" +
               std::to_string(c->reasoning.size());
    return testing::describe(event);
}

// The bound applies to content and reasoning together: two halves are accepted, and a single byte
// more is refused. Deltas already delivered stay, and the error takes the place of the completed
// event.
TEST(ChatStream, AnAnswerLongerThanTheBoundIsAnInvalidResponse) {
    // Two halves reach the bound exactly only while it is an even number; with an odd one the "one
    // byte more" case would just meet it.
    const std::size_t half = max_answer_bytes / 2;
    const std::string n = std::to_string(half);
    const std::string whole = std::to_string(max_answer_bytes);
    const std::string invalid = "error:The AI service returned an invalid response.";
    struct Case {
        std::string name;
        bool stream;
        std::function<t::Reply()> reply;  // made when used: each is tens of MiB
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"streamed, content and reasoning at the bound",
         true,
         [&] {
             return t::sse_reply(
                 {content(std::string(half, 'c')),
                  t::sse_event(t::delta_chunk("reasoning", std::string(half, 'r')))});
         },
         {"content:" + n, "reasoning:" + n, "completed:" + n + "|" + n}},
        {"streamed, one byte more",
         true,
         [&] {
             return t::sse_reply({content(std::string(half, 'c')),
                                  t::sse_event(t::delta_chunk("reasoning", std::string(half, 'r'))),
                                  content("!")});
         },
         {"content:" + n, "reasoning:" + n, invalid}},
        {"plain, content at the bound",
         false,
         [&] { return t::json_reply(t::completion_body(std::string(max_answer_bytes, 'c'))); },
         {"completed:" + whole + "|0"}},
        {"plain, one byte more",
         false,
         [&] { return t::json_reply(t::completion_body(std::string(max_answer_bytes + 1, 'c'))); },
         {invalid}},
        // A short answer in a body padded past its bound with white space JSON allows.
        {"plain, body past its bound",
         false,
         [&] {
             // The body is still valid JSON with a short answer, so only the bound on the size of
             // the body can refuse it.
             return t::json_reply(t::completion_body("short") +
                                  std::string(max_reply_body_bytes, ' '));
         },
         {invalid}},
    };
    AiClient client = make_client();
    for (const Case& c : cases) {
        t::LoopbackServer server;
        server.route("POST", chat_path, c.reply());
        auto sink = std::make_shared<RecordingSink>();
        // Called directly rather than through run(), which would also describe the events with
        // their full texts.
        auto result =
            start_chat_stream(client, make_request(server.url("/v1"), c.stream), std::nullopt, sink)
                .run();
        std::vector<std::string> events;
        for (const domain::ChatStreamEvent& e : sink->events())
            events.push_back(shape(e));
        EXPECT_EQ(events, c.events) << c.name;
        // The last expected event tells which result belongs to the case.
        if (c.events.back() == invalid) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, AiErrorKind::InvalidResponse) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name;
        }
    }
}

// ---- cancellation and the registry ----------------------------------------------------------

t::Reply delta_then_stall() {
    // One delta and then silence on an open connection: the request stays active until it is
    // cancelled or times out.
    t::Reply r = t::sse_reply({content("first")}, false);
    r.body.push_back(t::Action::stall());
    return r;
}

TEST(ChatStream, CancelMidStreamEndsWithOneCancelledEventPromptly) {
    t::LoopbackServer server;
    server.route("POST", chat_path, delta_then_stall());
    AiClient client = make_client();
    Running running(client, make_request(server.url("/v1"), true));
    // A sink that gathers events has the lone delta passed on while the
    // stream is idle, not at its end.
    ASSERT_TRUE(running.sink->wait_for_flushed(1));

    // Taken after the delta has been passed on, so the time measured below is that of the
    // cancellation alone.
    const auto cancelled_at = testing::Clock::now();
    EXPECT_TRUE(client.cancel_request(running.request.request_id));
    // Shorter than the client's 20s time-out, so a request that ended only by timing out would
    // fail here.
    ASSERT_EQ(running.result.wait_for(10s), std::future_status::ready);
    auto result = running.result.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AiErrorKind::Cancelled);
    EXPECT_EQ(running.sink->described(),
              (std::vector<std::string>{"delta:content:first", "cancelled"}));
    EXPECT_EQ(running.sink->flushed(), 2u);  // the final event too
    // Measured in the benchmark; here only far from any wait of the transfer.
    EXPECT_LT(running.sink->time_of(1) - cancelled_at, 1s);
    // The entry left the table before the final event.
    EXPECT_FALSE(client.cancel_request(running.request.request_id));
    EXPECT_EQ(client.active_requests().size(), 0u);
}

TEST(ChatStream, CancellationWinsOverAnEventAlreadyReceived) {
    // The whole stream, [DONE] included, arrives in one piece; the request is
    // cancelled (twice) while its first delta is being emitted.
    t::LoopbackServer server;
    t::Reply reply;
    reply.content_type = "text/event-stream";
    // A single write, so that "b" and [DONE] are most likely already in the client's hands when
    // "a" is emitted.
    reply.body.push_back(t::Action::write(content("a") + content("b") + "data: [DONE]\n\n"));
    server.route("POST", chat_path, reply);
    AiClient client = make_client();
    ChatRequest request = make_request(server.url("/v1"), true);
    const auto id = request.request_id;
    auto sink = std::make_shared<RecordingSink>();
    std::vector<bool> answers;
    // Cancels from inside the emission, so the client must not hold a lock there that
    // cancel_request needs. The check for empty answers limits this to the first delta.
    sink->on_emit = [&](const domain::ChatStreamEvent& e) {
        if (std::holds_alternative<domain::ChatDeltaEvent>(e) && answers.empty()) {
            answers.push_back(client.cancel_request(id));
            answers.push_back(client.cancel_request(id));
        }
    };
    Outcome out = run(client, std::move(request), std::nullopt, sink);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, AiErrorKind::Cancelled);
    // The second call is true as well: a cancelled request keeps its entry until it ends.
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    // The received rest, with its [DONE], is dropped, and the request does not count as completed.
    EXPECT_EQ(out.events, (std::vector<std::string>{"delta:content:a", "cancelled"}));
}

TEST(ChatStream, CancelBeforeTheReplyHead) {
    for (bool stream : {true, false}) {
        t::RawServer server({t::Action::stall()});
        AiClient client = make_client();
        Running running(client, make_request(server.url("/v1"), stream));
        // Cancelling only after the server has the request makes sure that the client is waiting
        // for the reply head, not still connecting.
        ASSERT_TRUE(server.wait_for_requests(1));
        EXPECT_TRUE(client.cancel_request(running.request.request_id));
        ASSERT_EQ(running.result.wait_for(10s), std::future_status::ready);
        auto result = running.result.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, AiErrorKind::Cancelled);
        EXPECT_EQ(running.sink->described(), std::vector<std::string>{"cancelled"});
    }
}

// Two requests share a session and a third has its own. Cancelling the session must end the first
// two and let the third finish.
TEST(ChatStream, CancelSessionStopsExactlyThatSessionsRequests) {
    t::LoopbackServer server;
    server.route("POST", chat_path, [](const t::RecordedRequest&) { return delta_then_stall(); });
    server.route("POST", "/other/chat/completions", [](const t::RecordedRequest&) {
        // The eight pieces with their pauses take about 400ms, so this stream is still under way
        // when the other session is cancelled.
        t::Reply r = t::sse_reply({}, false);
        for (int i = 0; i < 8; ++i) {
            r.body.push_back(t::Action::write(content(std::to_string(i))));
            r.body.push_back(t::Action::pause(50ms));
        }
        r.body.push_back(t::Action::write("data: [DONE]\n\n"));
        return r;
    });
    AiClient client = make_client();
    const json::Uuid session = json::Uuid::generate_v4();
    ChatRequest a1 = make_request(server.url("/v1"), true);
    ChatRequest a2 = make_request(server.url("/v1"), true);
    // The same session for both, while their request ids stay different; equal ids would be
    // refused as duplicates.
    a1.session_id = a2.session_id = session;
    Running r1(client, a1), r2(client, a2);
    Running other(client, make_request(server.url("/other"), true));
    // The first event proves that a request is registered and streaming, so the count below cannot
    // miss one that has not started yet.
    ASSERT_TRUE(r1.sink->wait_for(1));
    ASSERT_TRUE(r2.sink->wait_for(1));
    ASSERT_TRUE(other.sink->wait_for(1));

    // The return value is the number of requests this call has cancelled.
    EXPECT_EQ(client.cancel_session(session), 2u);
    for (Running* r : {&r1, &r2}) {
        ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r->result.get().error().kind, AiErrorKind::Cancelled);
        EXPECT_EQ(r->sink->described().back(), "cancelled");
    }
    ASSERT_EQ(other.result.wait_for(10s), std::future_status::ready);
    auto finished = other.result.get();
    ASSERT_TRUE(finished.has_value());
    // The eight digits are there in order, so the third stream lost nothing.
    EXPECT_EQ(finished->content, "01234567");
    // The ended requests have left the table, so their session now counts for nothing, like one
    // that was never used.
    EXPECT_EQ(client.cancel_session(session), 0u);
    EXPECT_EQ(client.cancel_session(json::Uuid::generate_v4()), 0u);
}

TEST(ChatStream, CancelAllStopsEveryRequest) {
    t::LoopbackServer server;
    server.route("POST", chat_path, [](const t::RecordedRequest&) { return delta_then_stall(); });
    AiClient client = make_client();
    Running r1(client, make_request(server.url("/v1"), true));
    Running r2(client, make_request(server.url("/v1"), true));
    ASSERT_TRUE(r1.sink->wait_for(1));
    ASSERT_TRUE(r2.sink->wait_for(1));

    // The two requests come from separate calls of make_request, and the call needs neither their
    // ids nor their sessions.
    EXPECT_EQ(client.cancel_all(), 2u);
    for (Running* r : {&r1, &r2}) {
        ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r->result.get().error().kind, AiErrorKind::Cancelled);
        EXPECT_EQ(r->sink->described().back(), "cancelled");
    }
    // Nothing is left to cancel once both have ended.
    EXPECT_EQ(client.cancel_all(), 0u);
}

TEST(ChatStream, DuplicateRequestIdIsRefusedWithoutEvents) {
    t::LoopbackServer server;
    server.route("POST", chat_path, [](const t::RecordedRequest&) { return delta_then_stall(); });
    AiClient client = make_client();
    ChatRequest first = make_request(server.url("/v1"), true);
    Running running(client, first);
    ASSERT_TRUE(running.sink->wait_for(1));

    ChatRequest again = make_request(server.url("/v1"), false);
    // The id alone makes it a duplicate: this request is plain where the first is streamed, and it
    // brings a secret.
    again.request_id = first.request_id;
    Outcome out = run(client, std::move(again), "sk-dup");
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, AiErrorKind::DuplicateRequest);
    // Events carry the request id, so an error event here would look like the end of the first
    // request. The caller learns of the refusal from the result only.
    EXPECT_TRUE(out.events.empty());
    // Still only the first request: the duplicate was refused before sending.
    EXPECT_EQ(server.request_count(), 1u);

    // The first request is untouched and still cancellable.
    EXPECT_TRUE(client.active_requests().contains(first.request_id));
    EXPECT_TRUE(client.cancel_request(first.request_id));
    ASSERT_EQ(running.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.result.get().error().kind, AiErrorKind::Cancelled);
    EXPECT_EQ(running.sink->described(),
              (std::vector<std::string>{"delta:content:first", "cancelled"}));
}

TEST(ChatStream, SinkFailingOnTheFirstDeltaStopsReading) {
    t::LoopbackServer server;
    t::Reply reply = t::sse_reply({content("a")}, false);
    reply.body.push_back(t::Action::stall());  // reading on would wait here until the time-out
    reply.body.push_back(t::Action::write(content("b") + "data: [DONE]\n\n"));
    server.route("POST", chat_path, reply);
    AiClient client = make_client(20s);
    auto sink = std::make_shared<RecordingSink>();
    // The position of the event whose delivery fails, counted from zero. The sink records it all
    // the same, so the delta appears in the list below.
    sink->fail_at = 0;
    const auto start = testing::Clock::now();
    Outcome out = run(client, make_request(server.url("/v1"), true), std::nullopt, sink);
    // Well under the 20s a client that read on into the stall would take.
    EXPECT_LT(testing::Clock::now() - start, 5s);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, AiErrorKind::EventDelivery);
    // The error event is still tried after the failed delta, and "b" is not read.
    EXPECT_EQ(out.events, (std::vector<std::string>{
                              "delta:content:a", "error:The chat update could not be delivered."}));
}

TEST(ChatStream, FailedFinalEventBecomesEventDelivery) {
    t::LoopbackServer server;
    server.route("POST", chat_path, t::json_reply(t::completion_body("fine")));
    AiClient client = make_client();
    auto sink = std::make_shared<RecordingSink>();
    // A plain reply has a single event, so the one that fails here is the completed event.
    sink->fail_at = 0;
    Outcome out = run(client, make_request(server.url("/v1"), false), std::nullopt, sink);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().kind, AiErrorKind::EventDelivery);
    // No error event follows, since the request has already had its final event; the failure shows
    // in the result alone.
    EXPECT_EQ(out.events, std::vector<std::string>{"completed:fine|"});
}

TEST(ChatStream, SecretReachesOnlyTheAuthorizationHeader) {
    const std::string secret = "sk-VERY-SECRET-4711";
    // Different endings, because each takes its own way through the error texts: a refused key, an
    // error inside a stream, a missing [DONE], a cut body and a success. Every one is run both
    // streamed and plain.
    const std::vector<std::function<Target()>> targets = {
        [] { return loopback(t::json_reply(R"({"error":{"message":"bad key"}})", 401)); },
        [] { return loopback(t::sse_reply({t::sse_event(R"({"error":{"message":"bad"}})")})); },
        [] { return loopback(t::sse_reply({content("x")}, false)); },
        [] {
            return raw({t::Action::write(sse_head + chunked(content("a"))), t::Action::close()});
        },
        [] { return loopback(t::sse_reply({content("ok")})); },
    };
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Gathers whatever a user or a log could get to see: events, error texts and, at the end, the
    // captured output.
    std::string everything;
    for (const auto& make : targets) {
        for (bool stream : {true, false}) {
            Target target = make();
            AiClient client = make_client();
            auto sink = std::make_shared<RecordingSink>();
            Outcome out = run(client, make_request(target.base, stream, AuthMode::BearerCredential),
                              secret, sink);
            for (const auto& e : sink->events())
                everything += domain::serialize_chat_event(e);
            if (!out.result) {
                everything +=
                    ai_error_text(out.result.error()) + ai_error_debug(out.result.error());
                everything += std::string(command_text(out.result.error().kind));
            }
            // Either server keeps a record of its requests, and a Target here has exactly one of
            // them.
            const auto& log = target.http ? target.http->requests() : target.raw->requests();
            ASSERT_EQ(log.size(), 1u);
            // The secret has to arrive here; otherwise its absence elsewhere would prove nothing.
            EXPECT_EQ(log[0].header("authorization"), "Bearer " + secret);
            EXPECT_EQ(log[0].body.find(secret), std::string::npos);
        }
    }
    everything += ::testing::internal::GetCapturedStdout();
    everything += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(everything.find(secret), std::string::npos);
    // Looks for the middle part alone as well, so that a shortened or partly masked secret is
    // found too.
    EXPECT_EQ(everything.find("VERY-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace velnara::ai
