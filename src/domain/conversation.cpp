/*
 * Turns messages, content parts and answer variants into compact JSON and back. Each function
 * hands the work to the json templates, which take member names and their order from the spec
 * tables in the header, so a change of format is made there. The _json readers start from text,
 * the _value readers from a value already parsed.
 */
#include "domain/conversation.hpp"

namespace velnara::domain {

std::string serialize_chat_message(const ChatMessage& message) {
    return json::write(message);
}

std::string serialize_assistant_variant(const AssistantVariant& variant) {
    return json::write(variant);
}

std::string serialize_content_part(const ContentPart& part) {
    return json::write(part);
}

json::Result<ChatMessage> parse_chat_message_json(std::string_view text) {
    return json::read_text<ChatMessage>(text);
}

json::Result<AssistantVariant> parse_assistant_variant_json(std::string_view text) {
    return json::read_text<AssistantVariant>(text);
}

// The "type" tag picks the variant's alternative by position: "image_url" is names[1], ImagePart
// the second type.
json::Result<ContentPart> parse_content_part_json(std::string_view text) {
    return json::read_text<ContentPart>(text);
}

json::Result<MessageRole> parse_message_role_json(std::string_view text) {
    return json::read_text<MessageRole>(text);
}

json::Result<std::vector<ContentPart>> visit_content_parts_json(std::string_view text) {
    return json::read_text<std::vector<ContentPart>>(text);
}

json::Result<MessageRole> parse_message_role_value(const json::Value& v) {
    return json::read_value<MessageRole>(v);
}

json::Result<std::vector<ChatMessage>> visit_messages_value(const json::Value& v) {
    return json::read_value<std::vector<ChatMessage>>(v);
}

json::Result<std::vector<AssistantVariant>> visit_variants_value(const json::Value& v) {
    return json::read_value<std::vector<AssistantVariant>>(v);
}

}  // namespace velnara::domain
