#pragma once
// Where the answer and the reasoning stand in a reply. Endpoints disagree on
// the member names and on whether a text is a string or a list of parts, so
// the search tries the known names in order of preference and follows nested
// lists and objects.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "services/ai/ai_error.hpp"

namespace velnara::ai {

// The text of any value (a null pointer is a missing member); never empty.
// A string is taken as it is; a list joins its parts; an object is searched
// under "content", then "text", then "value". Replies are depth-limited by the
// JSON reader; the search also stops by itself below that depth.
std::optional<std::string> extract_text(const json::Value* value);
// The texts of list elements joined with nothing between them; possibly empty.
std::string join_part_texts(std::span<const json::Value> elements);

// The first of "reasoning_content", "reasoning", "thinking" of `object` that
// gives text.
std::optional<std::string> extract_reasoning(const json::Value& object);

// The value at an RFC 6901 JSON Pointer; a token selects an array element by
// its decimal index or an object member by name.
const json::Value* find_pointer(const json::Value& root, std::string_view pointer);

// What one streamed chunk says, read from its text.
struct ChunkTexts {
    bool error = false;                    // a top-level "error" member: the stream ends with Api
    std::optional<std::string> content;    // extract_text of "/choices/0/delta" "content"
    std::optional<std::string> reasoning;  // extract_reasoning of "/choices/0/delta"
};

// The same reading as parse() followed by the searches above, without a
// document for the whole chunk: only the delta's members that can give text
// are read, and only the ones that are lists or objects are built. Nothing
// when the text is not JSON.
std::optional<ChunkTexts> read_stream_chunk(std::string_view text);

// The chunk's members as written, before their texts are taken out: for a
// reader that writes each text straight where it goes.
struct ChunkMembers {
    bool error = false;
    std::string_view content;       // "/choices/0/delta" "content"; empty when missing
    std::string_view reasoning[3];  // "reasoning_content", "reasoning", "thinking"
};
std::optional<ChunkMembers> read_stream_chunk_members(std::string_view text);

// read_stream_chunk_members for the chunks of one stream, in order. A model
// sends chunks that differ from the one before only in one string, the
// piece of text: a chunk made of the same bytes as the last one read in full
// around a different string in that place is the same document with another
// text, so only that string is read. The members it gives point into the
// chunk given, as read_stream_chunk_members's do.
class StreamChunkReader {
  public:
    std::optional<ChunkMembers> read(std::string_view text);

  private:
    // Where a member found in the last chunk read in full lies: in the bytes
    // before the string that changes, or in those after it.
    enum class Part : std::uint8_t { None, Before, After };
    struct Place {
        Part part = Part::None;
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    void learn(std::string_view text, const ChunkMembers& members);

    bool known_ = false;
    std::size_t text_member_ = 0;  // the member whose string changes: 0 content, 1-3 reasoning
    std::string before_;
    std::string after_;
    Place places_[4];
};

// extract_text of a value given as its text (valid JSON, or empty for a
// missing member), written into `out`; false, with `out` unspecified, when
// it gives no text.
bool member_text(std::string_view value, std::string& out);

struct ReplyTexts {
    std::string content;
    std::string reasoning;
};

// The answer and reasoning of a reply that was not streamed: Api for a
// top-level "error" member, InvalidResponse without "/choices/0/message" or
// without any text in it.
[[nodiscard]] std::expected<ReplyTexts, AiError> parse_chat_completion(const json::Value& reply);

}  // namespace velnara::ai
