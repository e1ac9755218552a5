// Arbitrary bytes as a URL and as a chat endpoint a user typed. Whatever
// reads must write a text that reads back to the same thing, and that text
// is a fixed point; the models address of an endpoint reads back too.
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/endpoint.hpp"
#include "fuzz_check.hpp"
#include "json/parser.hpp"

namespace {

using velnara::fuzz::check;
namespace endpoint = velnara::endpoint;

void check_url(const endpoint::Url& url, std::string_view input) {
    const std::string href = url.href();
    check(velnara::json::valid_utf8(href), "href is not UTF-8", href);
    auto again = endpoint::parse_url(href);
    check(again.has_value(), "href does not read back", input);
    check(*again == url, "href reads back as another URL", input);
    check(again->href() == href, "href is not a fixed point", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto url = endpoint::parse_url(text))
        check_url(*url, text);

    auto chat = endpoint::parse_chat_endpoint(text);
    auto normalized = endpoint::normalize_chat_endpoint(text);
    check(chat.has_value() == normalized.has_value(), "endpoint reader and normaliser disagree",
          text);
    if (!chat)
        return 0;
    check_url(chat->url(), text);
    const std::string written = chat->written_form();
    auto again = endpoint::parse_chat_endpoint(written);
    check(again.has_value(), "written endpoint does not read back", text);
    check(*again == *chat, "written endpoint reads back as another endpoint", text);
    check(again->written_form() == written, "written endpoint is not a fixed point", text);
    auto renormalized = endpoint::normalize_chat_endpoint(*normalized);
    check(renormalized.has_value(), "normalised endpoint does not normalise again", text);
    check_url(endpoint::models_url(*chat), text);
    return 0;
}
