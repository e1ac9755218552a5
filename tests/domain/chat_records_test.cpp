/*
 * Checks how a chat request is read from a command argument and how chat events, results, exports
 * and navigation requests are written. Requests go through read_argument(), which parses the text
 * and picks the object or the positional reader; members() supplies the shared part of the object
 * form. The writing tests compare whole strings, so they fix member order as well as names. Event
 * cases also tie each event type to the channel name it is sent under.
 */
#include <gtest/gtest.h>

#include "domain/chat_records.hpp"

namespace velnara::domain {
namespace {

constexpr const char* kRequest = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kSession = "a8098c1a-f86e-11da-bd1a-00112444be1e";
constexpr const char* kProfile = "00000000-0000-4000-8000-000000000001";

// Dereferences the parse result unchecked, so it is for literals known to be valid UUIDs.
json::Uuid uuid(const char* text) {
    return *json::Uuid::parse(text);
}

// Leaves out the display content, hidden flag and model name, which have defaults, to keep the
// nested message short. Its id is the same UUID as the request's; the two aren't compared with
// each other.
const std::string kMessage =
    std::string(R"({"id":")") + kRequest +
    R"(","role":"user","content":[{"type":"text","text":"hi"}],"createdAtMs":1})";

// The argument of send_chat as the dispatcher hands it over: parsed, canonical.
json::Result<SendChatRequest> read_argument(const std::string& text) {
    auto v = json::parse_canonical(text);
    if (!v)
        return std::unexpected(v.error());
    // Anything that isn't an array goes to the object reader, scalars included. That is why a bare
    // string is refused with "expected struct SendChatRequest" and not with a complaint about
    // length.
    return v->is_array() ? visit_send_chat_request_seq(*v) : visit_send_chat_request(*v);
}

// Returns members without the surrounding braces and without "stream", so a caller can add that
// member, add an unknown one or leave it missing. The messages argument is raw JSON, which lets a
// case pass null or a broken message.
std::string members(const std::string& messages, const std::string& extra = "") {
    return std::string(R"("requestId":")") + kRequest + R"(","sessionId":")" + kSession +
           R"(","modelProfileId":")" + kProfile + R"(","messages":)" + messages + extra;
}

TEST(SendChatRequest, ObjectAndPositionalFormsRead) {
    const std::string positional = std::string(R"([")") + kRequest + R"(",")" + kSession +
                                   R"(",")" + kProfile + R"(",[)" + kMessage + R"(],true])";
    // Both spellings carry the same five values, so one set of checks serves the object and the
    // array.
    for (const std::string& input :
         {"{" + members("[" + kMessage + "]", R"(,"stream":true)") + "}", positional}) {
        auto r = read_argument(input);
        ASSERT_TRUE(r) << input << ": " << r.error().message;
        EXPECT_EQ(r->request_id, uuid(kRequest));
        EXPECT_EQ(r->session_id, uuid(kSession));
        EXPECT_EQ(r->model_profile_id, uuid(kProfile));
        ASSERT_EQ(r->messages.size(), 1u);
        EXPECT_EQ(std::get<TextPart>(r->messages[0].content[0]).text, "hi");
        EXPECT_TRUE(r->stream);
    }
    auto empty = read_argument("{" + members("[]", R"(,"stream":false)") + "}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());
    EXPECT_FALSE(empty->stream);
}

TEST(SendChatRequest, Refusals) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The three leading elements of the positional form, without brackets. Adding one element
    // gives length 4, which is too short, and adding three gives length 6, which is too long; the
    // two have different messages.
    const std::string ids =
        std::string(R"(")") + kRequest + R"(",")" + kSession + R"(",")" + kProfile + R"(")";
    // Where several members are missing, the first in declaration order is reported: the case
    // without requestId also lacks stream, yet the message names requestId. Errors inside a
    // message come through without a path, as in "missing field `id`" for a message that has just
    // a role.
    const Case cases[] = {
        {"{" + members("[]", R"(,"stream":true,"temperature":1)") + "}",
         "unknown field `temperature`, expected one of `requestId`, `sessionId`, `modelProfileId`, "
         "`messages`, "
         "`stream`"},
        {"{" + members("[]") + "}", "missing field `stream`"},
        {std::string(R"({"sessionId":")") + kSession + R"(","modelProfileId":")" + kProfile +
             R"(","messages":[]})",
         "missing field `requestId`"},
        {std::string(R"({"requestId":5,"sessionId":")") + kSession + R"(","modelProfileId":")" +
             kProfile + R"(","messages":[],"stream":true})",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"{" + members("[]", R"(,"stream":"true")") + "}",
         "invalid type: string \"true\", expected a boolean"},
        {"{" + members("null", R"(,"stream":true)") + "}",
         "invalid type: null, expected a sequence"},
        {"{" + members(R"([{"role":"user"}])", R"(,"stream":true)") + "}", "missing field `id`"},
        {"[" + ids + ",[]]", "invalid length 4, expected struct SendChatRequest with 5 elements"},
        {"[" + ids + ",[],true,1]", "invalid length 6, expected fewer elements in array"},
        {R"("request")", "invalid type: string \"request\", expected struct SendChatRequest"},
    };
    for (const Case& c : cases) {
        auto r = read_argument(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
}

TEST(ChatStreamEvent, EachKindIsWrittenTypeFirstThenIdsThenItsMembers) {
    // Given in braces and upper case on purpose, while the expected texts use kRequest. The events
    // must therefore write the plain lower-case form, whatever spelling was read.
    const json::Uuid request = uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
    const json::Uuid session = uuid(kSession);
    const std::string ids =
        std::string(R"("requestId":")") + kRequest + R"(","sessionId":")" + kSession + R"(")";
    struct Case {
        ChatStreamEvent event;
        std::string text;
        std::string_view name;
    };
    const Case cases[] = {
        {ChatDeltaEvent{request, session, DeltaKind::Content, "片"},
         R"({"type":"delta",)" + ids + R"(,"kind":"content","text":"片"})", "chat://delta"},
        {ChatDeltaEvent{request, session, DeltaKind::Reasoning, ""},
         R"({"type":"delta",)" + ids + R"(,"kind":"reasoning","text":""})", "chat://delta"},
        {ChatCompletedEvent{request, session, "answer\n", ""},
         R"({"type":"completed",)" + ids + R"(,"content":"answer\n","reasoning":""})",
         "chat://completed"},
        {ChatCancelledEvent{request, session}, R"({"type":"cancelled",)" + ids + "}",
         "chat://cancelled"},
        {ChatErrorEvent{request, session, "The AI service could not be reached."},
         R"({"type":"error",)" + ids + R"(,"message":"The AI service could not be reached."})",
         "chat://error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serialize_chat_event(c.event), c.text);
        EXPECT_EQ(chat_event_name(c.event), c.name);
    }
}

TEST(ChatReplies, ResultExportAndNavigation) {
    EXPECT_EQ(serialize_chat_result(ChatResult{uuid(kRequest), uuid(kSession), "a\"b", ""}),
              std::string(R"({"requestId":")") + kRequest + R"(","sessionId":")" + kSession +
                  R"(","content":"a\"b","reasoning":""})");
    EXPECT_EQ(serialize_export_result(ExportResult{"会话.md", "# 会话\n\n"}),
              R"({"filename":"会话.md","markdown":"# 会话\n\n"})");

    const std::pair<NavigationTarget, const char*> targets[] = {
        {NavigationTarget::Chat, "chat"},
        {NavigationTarget::Recent, "recent"},
        {NavigationTarget::History, "history"},
        {NavigationTarget::Settings, "settings"}};
    for (const auto& [target, name] : targets) {
        json::Writer w;
        w.begin_object();
        // Writes one member into an object that the caller has already opened and will close, so
        // it can be combined with other members. Wrapped alone in an object, it must give the same
        // text as writing a whole NavigationRequest.
        write_navigation_target(w, target);
        w.end_object();
        const std::string expected = std::string(R"({"target":")") + name + R"("})";
        EXPECT_EQ(w.text(), expected);
        EXPECT_EQ(json::write(NavigationRequest{target}), expected);
    }
}

}  // namespace
}  // namespace velnara::domain
