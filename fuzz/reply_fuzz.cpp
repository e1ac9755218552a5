// Arbitrary bytes as a streamed chunk and as a whole reply. The chunk reader
// that walks the text must agree with reading the text into a document and
// searching it; the searches never fail on any document. The text's lines, as
// the chunks of one stream, must read the same through the stream's chunk
// reader (which reads a chunk shaped like the last by its changed string
// alone) as each read in full.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/parser.hpp"
#include "services/ai/reply_text.hpp"

namespace {

using velnara::fuzz::check;
namespace ai = velnara::ai;
namespace json = velnara::json;

bool same(const std::optional<ai::ChunkMembers>& a, const std::optional<ai::ChunkMembers>& b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    if (a->error != b->error || a->content != b->content)
        return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (a->reasoning[i] != b->reasoning[i])
            return false;
    return true;
}

void check_stream(std::string_view text) {
    ai::StreamChunkReader reader;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view chunk = text.substr(0, end);
        check(same(reader.read(chunk), ai::read_stream_chunk_members(chunk)),
              "the stream's chunk reader reads a chunk otherwise than in full", chunk);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_stream(text);

    auto doc = json::parse(text);
    auto checked = json::check(text);
    check(doc.has_value() == checked.has_value(), "check and parse disagree", text);
    if (!doc)
        check(checked.error().message == doc.error().message, "check and parse fail differently",
              text);

    const std::optional<ai::ChunkTexts> got = ai::read_stream_chunk(text);
    check(got.has_value() == doc.has_value(), "the chunk reader takes other text as JSON", text);
    if (!doc)
        return 0;
    const bool error = doc->is_object() && doc->find("error") != nullptr;
    check(got->error == error, "the chunk reader sees another error member", text);
    if (!error) {
        std::optional<std::string> content;
        std::optional<std::string> reasoning;
        if (const json::Value* delta = ai::find_pointer(*doc, "/choices/0/delta");
            delta && delta->is_object()) {
            content = ai::extract_text(delta->find("content"));
            reasoning = ai::extract_reasoning(*delta);
        }
        check(got->content == content, "the chunk reader finds another content", text);
        check(got->reasoning == reasoning, "the chunk reader finds another reasoning", text);
    }
    if (auto texts = ai::parse_chat_completion(*doc)) {
        check(json::valid_utf8(texts->content) && json::valid_utf8(texts->reasoning),
              "reply texts are not UTF-8", text);
        check(!texts->content.empty() || !texts->reasoning.empty(),
              "a reply without text was taken", text);
    }
    return 0;
}
