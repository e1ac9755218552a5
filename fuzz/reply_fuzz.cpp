// Arbitrary bytes as a streamed chunk and as a whole reply. The chunk reader
// that walks the text must agree with reading the text into a document and
// searching it; the searches never fail on any document.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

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
