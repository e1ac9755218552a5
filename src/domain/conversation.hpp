#pragma once
// The messages of a conversation: their content parts (text and images) and
// the alternative answers generated for an assistant message. They travel
// inside stored sessions and chat requests, never on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read.hpp"

namespace velnara::domain {

enum class MessageRole { System, User, Assistant };

struct TextPart {
    std::string text;
    friend bool operator==(const TextPart&, const TextPart&) = default;
};

// "image_url" is an address or a data URL, kept exactly as given; "detail" is
// the detail level asked of the provider.
struct ImagePart {
    std::string image_url;
    std::optional<std::string> detail;
    friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

// Tagged by "type": "text" or "image_url".
using ContentPart = std::variant<TextPart, ImagePart>;

struct ChatMessage {
    json::Uuid id;
    MessageRole role = MessageRole::User;
    std::vector<ContentPart> content;
    std::optional<std::string> display_content;  // shown and copied instead of the parts' text
    bool hidden = false;                    // kept out of the conversation view (the system prompt)
    std::optional<std::string> model_name;  // the model that wrote an assistant message
    std::int64_t created_at_ms = 0;
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One generated version of the assistant message `message_id`.
struct AssistantVariant {
    json::Uuid id;
    json::Uuid message_id;
    std::vector<ContentPart> content;
    std::string reasoning;  // empty when the provider sent none
    std::int64_t created_at_ms = 0;
    friend bool operator==(const AssistantVariant&, const AssistantVariant&) = default;
};

// Writers: compact JSON text.
std::string serialize_chat_message(const ChatMessage& message);
std::string serialize_assistant_variant(const AssistantVariant& variant);
std::string serialize_content_part(const ContentPart& part);

// Readers of JSON text (stored payloads): the whole text is one value, object or array form.
[[nodiscard]] json::Result<ChatMessage> parse_chat_message_json(std::string_view text);
[[nodiscard]] json::Result<AssistantVariant> parse_assistant_variant_json(std::string_view text);
[[nodiscard]] json::Result<ContentPart> parse_content_part_json(std::string_view text);
[[nodiscard]] json::Result<MessageRole> parse_message_role_json(std::string_view text);
[[nodiscard]] json::Result<std::vector<ContentPart>> visit_content_parts_json(
    std::string_view text);

// Readers of a parsed value (command arguments). The record readers accept
// the object and the array form alike.
[[nodiscard]] json::Result<MessageRole> parse_message_role_value(const json::Value& v);
[[nodiscard]] json::Result<std::vector<ChatMessage>> visit_messages_value(const json::Value& v);
[[nodiscard]] json::Result<std::vector<AssistantVariant>> visit_variants_value(
    const json::Value& v);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct EnumSpec<domain::MessageRole> {
    static constexpr std::array<std::string_view, 3> names{"system", "user", "assistant"};
};

template <>
struct RecordSpec<domain::TextPart> {
    using R = domain::TextPart;
    static constexpr std::string_view description = "struct variant ContentPart::Text";
    static constexpr std::array fields{field<&R::text>("text")};
};

template <>
struct RecordSpec<domain::ImagePart> {
    using R = domain::ImagePart;
    static constexpr std::string_view description = "struct variant ContentPart::ImageUrl";
    static constexpr std::array fields{
        field<&R::image_url>("image_url"),
        // Absent or null in the object form; the array form always has the element.
        field<&R::detail>("detail", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

template <>
struct UnionSpec<domain::ContentPart> {
    static constexpr std::string_view description = "internally tagged enum ContentPart";
    static constexpr std::array<std::string_view, 2> names{"text", "image_url"};
};

template <>
struct RecordSpec<domain::ChatMessage> {
    using R = domain::ChatMessage;
    static constexpr std::string_view description = "struct ChatMessage";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::role>("role"),
        field<&R::content>("content"),
        field<&R::display_content>("displayContent", Presence::Defaulted),
        field<&R::hidden>("hidden", Presence::Defaulted),
        field<&R::model_name>("modelName", Presence::Defaulted),
        field<&R::created_at_ms>("createdAtMs"),
    };
};

template <>
struct RecordSpec<domain::AssistantVariant> {
    using R = domain::AssistantVariant;
    static constexpr std::string_view description = "struct AssistantVariant";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::message_id>("messageId"),
        field<&R::content>("content"),
        field<&R::reasoning>("reasoning", Presence::Defaulted),
        field<&R::created_at_ms>("createdAtMs"),
    };
};

}  // namespace velnara::json
