/*
 * Takes the answer and the reasoning out of model replies in two ways. A whole reply is searched
 * as a json::Value tree by parse_chat_completion, through find_pointer and extract_text. A stream
 * chunk is checked in one pass while ChunkVisitor notes views of the raw JSON tokens it wants, and
 * member_text decodes them later. StreamChunkReader remembers the text around one changing string,
 * so that a following chunk of the same shape can skip that pass. The views in ChunkMembers point
 * into the chunk's text and must not outlive it.
 */
#include "services/ai/reply_text.hpp"

#include <charconv>
#include <cstring>

#include "json/check_visit.hpp"
#include "json/parser.hpp"
#include "json/raw_text.hpp"
#include "json/scan.hpp"

namespace velnara::ai {

namespace {

// Deeper than any reply the JSON reader lets through.
constexpr int max_search_depth = json::max_depth + 1;

std::optional<std::string> extract_at(const json::Value* value, int depth);

// Joins without a separator and skips elements that have no text. An object's "text" is tried
// before extract_at's own order, so {"content":"a","text":"b"} gives "b" as an element but "a"
// when searched directly.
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

// Empty text counts as absent, which lets callers go on to their next candidate. The depth bounds
// the mutual recursion with join_at; a value beyond the bound has no text.
std::optional<std::string> extract_at(const json::Value* value, int depth) {
    if (value == nullptr || depth > max_search_depth)
        return std::nullopt;
    switch (value->type()) {
        case json::Type::String:
            if (value->as_string().empty())
                return std::nullopt;
            return value->as_string();
        case json::Type::Array: {
            std::string joined = join_at(value->as_array(), depth);
            if (joined.empty())
                return std::nullopt;
            return joined;
        }
        case json::Type::Object:
            // The first key that yields text wins and the others are not joined to it:
            // {"content":"","text":"hi"} gives "hi".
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

// Unlike extract_text on an array, this reports the lack of text as an empty string.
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

// Walks the tree one token at a time; an empty pointer gives the root, and a step that leads
// nowhere gives null.
const json::Value* find_pointer(const json::Value& root, std::string_view pointer) {
    const json::Value* at = &root;
    while (!pointer.empty()) {
        if (pointer.front() != '/')
            return nullptr;
        pointer.remove_prefix(1);
        const std::size_t slash = pointer.find('/');
        const std::string_view raw = pointer.substr(0, slash);
        // The rest keeps its leading slash for the test at the top of the loop: "/choices/0"
        // leaves "/0". A trailing slash therefore means one more token, the empty name.
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        std::string unescaped;
        const bool escaped = raw.find('~') != std::string_view::npos;
        // Both escapes are undone in one pass from the left, so "~01" becomes "~1" and not "/". A
        // '~' followed by anything else stays as written.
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
            // Refuses an index that overflows, and one with other characters after or before its
            // digits, such as "1x" or "-1".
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

namespace {}  // namespace

// Decodes one raw token that has already passed the JSON check; cutting off the quotes relies on
// that. Numbers, true, false and null hold no text. Arrays and objects are parsed and searched as
// in a whole reply: [{"text":"a"},{"text":"b"}] gives "ab". On false, `out` may still have been
// emptied.
bool member_text(std::string_view value, std::string& out) {
    if (value.empty())
        return false;
    if (value.front() == '"') {
        const std::string_view inner = value.substr(1, value.size() - 2);
        if (inner.find('\\') == std::string_view::npos)
            out.assign(inner);
        else
            out = json::raw::string_value(value);
        return !out.empty();
    }
    if (value.front() != '[' && value.front() != '{')
        return false;
    json::Result<json::Value> parsed = json::parse(value);
    if (!parsed)
        return false;
    std::optional<std::string> text = extract_text(&*parsed);
    if (!text)
        return false;
    out = std::move(*text);
    return true;
}

namespace {

// Takes "/choices/0/delta"'s text members out while the chunk is checked,
// the first of each name counting as with Value::find; every top-level key
// is looked at for "error". `path` is the depth of the deepest array or
// object open on the way to the delta: only its children are looked at.
// json::raw::key_is with the common case, a key written without escapes,
// decided in place.
bool key_named(std::string_view quoted_key, std::string_view name) {
    // "error" takes 7 bytes, 5 and the quotes. A key of that length with an escape in it stands
    // for fewer than 5 characters, so comparing the bytes settles the matter.
    if (quoted_key.size() == name.size() + 2)
        return std::memcmp(quoted_key.data() + 1, name.data(), name.size()) == 0;
    // Written longer, only escapes can make it the same (an escape is never
    // shorter than what it stands for).
    return quoted_key.size() > name.size() + 2 &&
           std::memchr(quoted_key.data(), '\\', quoted_key.size()) != nullptr &&
           json::raw::key_is(quoted_key, name);
}

// Follows the way to the delta by depth. In {"choices":[{"delta":{"content":"hi"}}]}, "choices"
// raises path_ to 2, element 0 to 3 and "delta" to 4; "content" then sets pending_ to 0 and its
// value lands in found[0]. As the values around it end, path_ steps back to 1, so an "error" after
// "choices" is still noticed.
class ChunkVisitor {
  public:
    // The order is shared with found, member_slot and places_: index 0 is the answer, 1 to 3 the
    // reasoning by precedence.
    static constexpr std::string_view names[] = {"content", "reasoning_content", "reasoning",
                                                 "thinking"};
    // An empty view means the name has not been met. A JSON token has at least one byte, even ""
    // being two quotes, so a first "content":null still keeps a later "content" out.
    std::string_view found[4];
    bool error = false;

    void member(int depth, std::string_view key) {
        if (depth != path_)
            return;
        switch (depth) {
            case 1:
                // The key alone decides, whatever its value.
                if (key_named(key, "error"))
                    error = true;
                if (!seen_choices_ && key_named(key, "choices")) {
                    seen_choices_ = true;
                    ++path_;
                }
                break;
            case 2:
                // "0" also names a member of an object.
                if (!seen_zero_ && key_named(key, "0")) {
                    seen_zero_ = true;
                    ++path_;
                }
                break;
            case 3:
                if (!seen_delta_ && key_named(key, "delta")) {
                    seen_delta_ = true;
                    ++path_;
                }
                break;
            case 4:
                for (std::size_t i = 0; i < 4; ++i) {
                    if (found[i].empty() && key_named(key, names[i])) {
                        pending_ = i;
                        break;
                    }
                }
                break;
        }
    }

    void element(int depth, std::size_t index) {
        if (depth == 2 && depth == path_ && index == 0)
            ++path_;
    }

    void value(int depth, std::string_view text) {
        // This is the value that path_ was raised for. The seen flags stay set, so a later key of
        // the same name does not open the way again.
        if (depth == path_ - 1) {
            path_ = depth;  // the way to the delta closes
        } else if (depth == 4 && depth == path_ && pending_ < 4) {
            found[pending_] = text;
            pending_ = 4;
        }
    }

  private:
    int path_ = 1;
    std::size_t pending_ = 4;  // the name whose value is being read, 4 for none
    bool seen_choices_ = false;
    bool seen_zero_ = false;
    bool seen_delta_ = false;
};

}  // namespace

std::optional<ChunkMembers> read_stream_chunk_members(std::string_view text) {
    ChunkVisitor visitor;
    if (!json::check_visiting(text, visitor))
        return std::nullopt;
    ChunkMembers out;
    out.error = visitor.error;
    out.content = visitor.found[0];
    for (std::size_t i = 0; i < 3; ++i)
        out.reasoning[i] = visitor.found[i + 1];
    return out;
}

namespace {

std::string_view* member_slot(ChunkMembers& members, std::size_t i) {
    return i == 0 ? &members.content : &members.reasoning[i - 1];
}
const std::string_view& member_slot(const ChunkMembers& members, std::size_t i) {
    return i == 0 ? members.content : members.reasoning[i - 1];
}

}  // namespace

// Tries the learned shape first. After a chunk {"choices":[{"delta":{"content":"Hi"}}]}, before_
// holds the 32 bytes up to the string and after_ the last 4. If "yes!" follows in the same frame,
// the text has 42 bytes and the middle is the 6 bytes of the new token.
std::optional<ChunkMembers> StreamChunkReader::read(std::string_view text) {
    // Filled where the caller reads it, not copied there from another place.
    std::optional<ChunkMembers> out;
    // The 2 leaves room for a pair of quotes: the two frames cannot overlap, and the middle is
    // long enough for the tests below.
    if (known_ && text.size() >= before_.size() + after_.size() + 2 &&
        std::memcmp(text.data(), before_.data(), before_.size()) == 0 &&
        std::memcmp(text.data() + text.size() - after_.size(), after_.data(), after_.size()) == 0) {
        // One string token in place of another leaves the document valid and
        // its structure as it was: a JSON text that opens and closes with a
        // quote is a single string.
        const std::string_view middle =
            text.substr(before_.size(), text.size() - before_.size() - after_.size());
        // Quotes at both ends are not enough, since "a","role":"b" has them too; what lies between
        // must also prove to be one string, or the chunk takes the full pass.
        if (middle.front() == '"' && middle.back() == '"' &&
            (json::scan::plain_ascii(middle.substr(1, middle.size() - 2)) ||
             json::check(middle).has_value())) {
            ChunkMembers& members = out.emplace();
            for (std::size_t i = 0; i < 4; ++i) {
                const Place& place = places_[i];
                std::string_view* slot = member_slot(members, i);
                if (i == text_member_)
                    *slot = middle;
                else if (place.part == Part::Before)
                    *slot = text.substr(place.at, place.size);
                else if (place.part == Part::After)
                    *slot = text.substr(before_.size() + middle.size() + place.at, place.size);
            }
            return out;
        }
    }
    // A chunk of another shape replaces the learned one, and an invalid chunk clears it.
    out = read_stream_chunk_members(text);
    if (out)
        learn(text, *out);
    else
        known_ = false;
    return out;
}

// Takes the first member holding a string, in slot order, as the one expected to change; with
// "content":null and "reasoning_content":"x" that is slot 1. known_ is cleared first and set last,
// so an early return leaves no half-learned shape in use.
void StreamChunkReader::learn(std::string_view text, const ChunkMembers& members) {
    known_ = false;
    if (members.error)
        return;
    std::size_t k = 0;
    while (k < 4 && (member_slot(members, k).empty() || member_slot(members, k).front() != '"'))
        ++k;
    if (k == 4)
        return;
    const std::string_view changing = member_slot(members, k);
    // The difference of pointers is an offset because the views point into this same text.
    const auto start = static_cast<std::size_t>(changing.data() - text.data());
    const std::size_t end = start + changing.size();
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string_view found = member_slot(members, i);
        Place& place = places_[i];
        // A member that is absent keeps this default place, and read() then leaves its slot empty.
        place = Place{};
        if (i == k || found.empty())
            continue;
        const auto at = static_cast<std::size_t>(found.data() - text.data());
        place.size = static_cast<std::uint32_t>(found.size());
        if (at < start) {
            place.part = Part::Before;
            place.at = static_cast<std::uint32_t>(at);
        } else {
            place.part = Part::After;
            // Counted from the end of the changing string, so that the place stays right when the
            // next string is longer or shorter.
            place.at = static_cast<std::uint32_t>(at - end);
        }
    }
    // Copied, as the caller's text need not last until the next chunk.
    before_.assign(text.substr(0, start));
    after_.assign(text.substr(end));
    text_member_ = k;
    known_ = true;
}

std::optional<ChunkTexts> read_stream_chunk(std::string_view text) {
    std::optional<ChunkMembers> members = read_stream_chunk_members(text);
    if (!members)
        return std::nullopt;
    ChunkTexts out;
    // An error hides any text in the same chunk.
    if (members->error) {
        out.error = true;
        return out;
    }
    std::string found;
    if (member_text(members->content, found))
        out.content = std::move(found);
    // The first member with text wins; null or "" passes the turn to the next name.
    for (std::string_view reasoning : members->reasoning) {
        if (member_text(reasoning, found)) {
            out.reasoning = std::move(found);
            break;
        }
    }
    return out;
}

// An "error" key is looked at first, so such a reply is an Api failure even if it also has
// choices.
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
    // One of the two is enough, the other being returned empty. A message that is not an object
    // has neither and ends here.
    if (!content && !reasoning)
        return std::unexpected(make_error(AiErrorKind::InvalidResponse));
    return ReplyTexts{content.value_or(std::string()), reasoning.value_or(std::string())};
}

}  // namespace velnara::ai
