#pragma once
// What a chat carries between the chat page and the back end: the request of
// send_chat, the events of a running request, its reply, the export reply and
// the navigation payload the tray sends to the chat page.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/conversation.hpp"
#include "json/read.hpp"

namespace velnara::domain {

// The `request` argument of send_chat; every member required.
struct SendChatRequest {
    json::Uuid request_id;
    json::Uuid session_id;  // lets every request of a conversation be cancelled
    json::Uuid model_profile_id;
    std::vector<ChatMessage> messages;
    bool stream = false;
    friend bool operator==(const SendChatRequest&, const SendChatRequest&) = default;
};

// Readers of the already-parsed argument: the object form and the array
// form (any other value is refused as "struct SendChatRequest").
[[nodiscard]] json::Result<SendChatRequest> visit_send_chat_request(const json::Value& object);
[[nodiscard]] json::Result<SendChatRequest> visit_send_chat_request_seq(const json::Value& array);

enum class DeltaKind { Content, Reasoning };

// The events of one request; each carries the request's ids first.
struct ChatDeltaEvent {
    json::Uuid request_id;
    json::Uuid session_id;
    DeltaKind kind = DeltaKind::Content;
    std::string text;  // the new piece only
    friend bool operator==(const ChatDeltaEvent&, const ChatDeltaEvent&) = default;
};

struct ChatCompletedEvent {
    json::Uuid request_id;
    json::Uuid session_id;
    std::string content;    // the whole answer
    std::string reasoning;  // the whole reasoning, empty when there was none
    friend bool operator==(const ChatCompletedEvent&, const ChatCompletedEvent&) = default;
};

struct ChatCancelledEvent {
    json::Uuid request_id;
    json::Uuid session_id;
    friend bool operator==(const ChatCancelledEvent&, const ChatCancelledEvent&) = default;
};

struct ChatErrorEvent {
    json::Uuid request_id;
    json::Uuid session_id;
    std::string message;  // the user-facing text of the failure
    friend bool operator==(const ChatErrorEvent&, const ChatErrorEvent&) = default;
};

// Kinds in this order: delta, completed, cancelled, error.
using ChatStreamEvent =
    std::variant<ChatDeltaEvent, ChatCompletedEvent, ChatCancelledEvent, ChatErrorEvent>;

// The payload: "type" first, then requestId, sessionId and the kind's members.
std::string serialize_chat_event(const ChatStreamEvent& event);
// A delta's payload up to its text's value (`{"type":"delta",...,"text":`),
// the same for every delta of a request and kind: serialize_chat_event writes
// it, the text as a JSON string, then `}`. The view holds until the calling
// thread next writes a delta.
std::string_view chat_delta_head(const ChatDeltaEvent& delta);
// "chat://delta", "chat://completed", "chat://cancelled" or "chat://error".
std::string_view chat_event_name(const ChatStreamEvent& event);

// The reply of send_chat: the same values as the request's completed event.
struct ChatResult {
    json::Uuid request_id;
    json::Uuid session_id;
    std::string content;
    std::string reasoning;
    friend bool operator==(const ChatResult&, const ChatResult&) = default;
};

std::string serialize_chat_result(const ChatResult& result);

// The reply of export_session.
struct ExportResult {
    std::string filename;
    std::string markdown;
    friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

std::string serialize_export_result(const ExportResult& result);

enum class NavigationTarget { Chat, Recent, History, Settings };

// The payload of "navigation://requested".
struct NavigationRequest {
    NavigationTarget target = NavigationTarget::Chat;
    friend bool operator==(const NavigationRequest&, const NavigationRequest&) = default;
};

// Writes the member "target" into the payload object that `w` has open.
void write_navigation_target(json::Writer& w, NavigationTarget target);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct RecordSpec<domain::SendChatRequest> {
    using R = domain::SendChatRequest;
    static constexpr std::string_view description = "struct SendChatRequest";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
        field<&R::model_profile_id>("modelProfileId"),
        field<&R::messages>("messages"),
        field<&R::stream>("stream"),
    };
};

template <>
struct EnumSpec<domain::DeltaKind> {
    static constexpr std::array<std::string_view, 2> names{"content", "reasoning"};
};

template <>
struct RecordSpec<domain::ChatDeltaEvent> {
    using R = domain::ChatDeltaEvent;
    static constexpr std::string_view description = "struct variant ChatStreamEvent::Delta";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
        field<&R::kind>("kind"),
        field<&R::text>("text"),
    };
};

template <>
struct RecordSpec<domain::ChatCompletedEvent> {
    using R = domain::ChatCompletedEvent;
    static constexpr std::string_view description = "struct variant ChatStreamEvent::Completed";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
        field<&R::content>("content"),
        field<&R::reasoning>("reasoning"),
    };
};

template <>
struct RecordSpec<domain::ChatCancelledEvent> {
    using R = domain::ChatCancelledEvent;
    static constexpr std::string_view description = "struct variant ChatStreamEvent::Cancelled";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
    };
};

template <>
struct RecordSpec<domain::ChatErrorEvent> {
    using R = domain::ChatErrorEvent;
    static constexpr std::string_view description = "struct variant ChatStreamEvent::Error";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
        field<&R::message>("message"),
    };
};

template <>
struct UnionSpec<domain::ChatStreamEvent> {
    static constexpr std::string_view description = "internally tagged enum ChatStreamEvent";
    static constexpr std::array<std::string_view, 4> names{"delta", "completed", "cancelled",
                                                           "error"};
};

template <>
struct RecordSpec<domain::ChatResult> {
    using R = domain::ChatResult;
    static constexpr std::string_view description = "struct ChatResult";
    static constexpr std::array fields{
        field<&R::request_id>("requestId"),
        field<&R::session_id>("sessionId"),
        field<&R::content>("content"),
        field<&R::reasoning>("reasoning"),
    };
};

template <>
struct RecordSpec<domain::ExportResult> {
    using R = domain::ExportResult;
    static constexpr std::string_view description = "struct ExportResult";
    static constexpr std::array fields{
        field<&R::filename>("filename"),
        field<&R::markdown>("markdown"),
    };
};

template <>
struct EnumSpec<domain::NavigationTarget> {
    static constexpr std::array<std::string_view, 4> names{"chat", "recent", "history", "settings"};
};

template <>
struct RecordSpec<domain::NavigationRequest> {
    using R = domain::NavigationRequest;
    static constexpr std::string_view description = "struct NavigationRequest";
    static constexpr std::array fields{field<&R::target>("target")};
};

}  // namespace velnara::json
