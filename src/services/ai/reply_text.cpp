#include "services/ai/reply_text.hpp"

#include <charconv>

#include "json/parser.hpp"
#include "json/raw_text.hpp"

namespace velnara::ai {

namespace {

// Deeper than any reply the JSON reader lets through.
constexpr int max_search_depth = json::max_depth + 1;

std::optional<std::string> extract_at(const json::Value* value, int depth);

std::string join_at(std::span<const json::Value> elements, int depth) {
    std::string out;
    for (const json::Value& element : elements) {
        std::optional<std::string> text;
        if (element.is_object())
            text = extract_at(element.find("text"), depth + 1);
        if (!text)
            text = extract_at(&element, depth + 1);
        if (text)
            out += *text;
    }
    return out;
}

std::optional<std::string> extract_at(const json::Value* value, int depth) {
    if (value == nullptr || depth > max_search_depth)
        return std::nullopt;
    switch (value->type()) {
        case json::Type::string:
            if (value->as_string().empty())
                return std::nullopt;
            return value->as_string();
        case json::Type::array: {
            std::string joined = join_at(value->as_array(), depth);
            if (joined.empty())
                return std::nullopt;
            return joined;
        }
        case json::Type::object:
            for (std::string_view key : {"content", "text", "value"}) {
                if (auto text = extract_at(value->find(key), depth + 1))
                    return text;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> extract_text(const json::Value* value) {
    return extract_at(value, 0);
}

std::string join_part_texts(std::span<const json::Value> elements) {
    return join_at(elements, 0);
}

std::optional<std::string> extract_reasoning(const json::Value& object) {
    for (std::string_view key : {"reasoning_content", "reasoning", "thinking"}) {
        if (auto text = extract_text(object.find(key)))
            return text;
    }
    return std::nullopt;
}

const json::Value* find_pointer(const json::Value& root, std::string_view pointer) {
    const json::Value* at = &root;
    while (!pointer.empty()) {
        if (pointer.front() != '/')
            return nullptr;
        pointer.remove_prefix(1);
        const std::size_t slash = pointer.find('/');
        const std::string_view raw = pointer.substr(0, slash);
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        std::string unescaped;
        const bool escaped = raw.find('~') != std::string_view::npos;
        for (std::size_t i = 0; escaped && i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                unescaped += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                unescaped += raw[i];
            }
        }
        const std::string_view token = escaped ? std::string_view(unescaped) : raw;
        if (at->is_object()) {
            at = at->find(token);
        } else if (at->is_array()) {
            // A decimal index without leading zeros.
            if (token.empty() || (token.size() > 1 && token.front() == '0'))
                return nullptr;
            std::size_t index = 0;
            const auto [end, ec] =
                std::from_chars(token.data(), token.data() + token.size(), index);
            if (ec != std::errc() || end != token.data() + token.size())
                return nullptr;
            if (index >= at->as_array().size())
                return nullptr;
            at = &at->as_array()[index];
        } else {
            return nullptr;
        }
        if (at == nullptr)
            return nullptr;
    }
    return at;
}

namespace {

// extract_text of a member given as its text.
std::optional<std::string> text_of(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    if (value.front() == '"') {
        std::string text = json::raw::string_value(value);
        if (text.empty())
            return std::nullopt;
        return text;
    }
    if (value.front() != '[' && value.front() != '{')
        return std::nullopt;
    json::Result<json::Value> parsed = json::parse(value);
    if (!parsed)
        return std::nullopt;
    return extract_text(&*parsed);
}

}  // namespace

std::optional<ChunkTexts> read_stream_chunk(std::string_view text) {
    if (!json::check(text))
        return std::nullopt;
    ChunkTexts out;
    const std::string_view root = json::raw::skip_ws(text);
    if (root.front() != '{')
        return out;
    std::string_view choices;
    json::raw::for_each_member(root, [&](std::string_view key, std::string_view value) {
        if (json::raw::key_is(key, "error")) {
            out.error = true;
            return false;
        }
        if (choices.empty() && json::raw::key_is(key, "choices"))
            choices = value;
        return true;
    });
    if (out.error || choices.empty())
        return out;
    // "/choices/0": element 0 of a list, or the member named "0" of an object.
    std::string_view first;
    if (choices.front() == '[') {
        json::raw::for_each_element(choices, [&](std::string_view element) {
            first = element;
            return false;
        });
    } else if (choices.front() == '{') {
        json::raw::for_each_member(choices, [&](std::string_view key, std::string_view value) {
            if (!json::raw::key_is(key, "0"))
                return true;
            first = value;
            return false;
        });
    }
    if (first.empty() || first.front() != '{')
        return out;
    std::string_view delta;
    json::raw::for_each_member(first, [&](std::string_view key, std::string_view value) {
        if (!json::raw::key_is(key, "delta"))
            return true;
        delta = value;
        return false;
    });
    if (delta.empty() || delta.front() != '{')
        return out;
    // The first of each name counts, as with Value::find.
    constexpr std::string_view names[] = {"content", "reasoning_content", "reasoning", "thinking"};
    std::string_view found[4];
    bool seen[4] = {};
    json::raw::for_each_member(delta, [&](std::string_view key, std::string_view value) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!seen[i] && json::raw::key_is(key, names[i])) {
                seen[i] = true;
                found[i] = value;
                break;
            }
        }
        return true;
    });
    out.content = text_of(found[0]);
    for (std::size_t i = 1; i < 4 && !out.reasoning; ++i)
        out.reasoning = text_of(found[i]);
    return out;
}

std::expected<ReplyTexts, AiError> parse_chat_completion(const json::Value& reply) {
    if (reply.is_object() && reply.find("error") != nullptr)
        return std::unexpected(make_error(AiErrorKind::Api));
    const json::Value* message = find_pointer(reply, "/choices/0/message");
    if (message == nullptr)
        return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    std::optional<std::string> content =
        message->is_object() ? extract_text(message->find("content")) : std::nullopt;
    std::optional<std::string> reasoning =
        message->is_object() ? extract_reasoning(*message) : std::nullopt;
    if (!content && !reasoning)
        return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    return ReplyTexts{content.value_or(std::string()), reasoning.value_or(std::string())};
}

}  // namespace velnara::ai
