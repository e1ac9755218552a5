#include "endpoint/endpoint.hpp"

#include "text/text_rules.hpp"

#include <climits>
#include <cstdint>

namespace velnara::endpoint {

namespace {

constexpr std::string_view chat_completions = "/chat/completions";

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path;
}

struct Normalised {
    std::string text;
    bool verbatim;
};

std::expected<Normalised, EndpointError> normalise(std::string_view text) {
    if (text.size() > INT32_MAX) {
        return std::unexpected(EndpointError{});  // no URL parses from it either
    }
    std::string_view trimmed = text::trim_white_space(text);
    const bool verbatim = trimmed.ends_with('#');
    if (verbatim) {
        trimmed.remove_suffix(1);
    }
    // parse_url takes only http and https, so any other scheme fails here too.
    auto url = parse_url(trimmed);
    if (!url) {
        return std::unexpected(EndpointError{});
    }
    if (verbatim) {
        return Normalised{std::string(trimmed), true};
    }
    std::string path(without_trailing_slashes(url->path));
    if (!path.ends_with(chat_completions)) {
        path += chat_completions;
    }
    url->path = std::move(path);
    return Normalised{url->href(), false};
}

}  // namespace

std::string ChatEndpoint::written_form() const {
    std::string out = url_.href();
    if (verbatim_) {
        out += '#';
    }
    return out;
}

std::expected<std::string, EndpointError> normalize_chat_endpoint(std::string_view text) {
    auto normalised = normalise(text);
    if (!normalised) {
        return std::unexpected(normalised.error());
    }
    return std::move(normalised->text);
}

std::expected<ChatEndpoint, EndpointError> parse_chat_endpoint(std::string_view text) {
    auto normalised = normalise(text);
    if (!normalised) {
        return std::unexpected(normalised.error());
    }
    auto url = parse_url(normalised->text);
    if (!url) {
        return std::unexpected(EndpointError{});  // cannot happen: the text parsed once
    }
    // A URL whose text ends in "#" (an empty fragment, or a fragment ending in
    // "#") only reads back through the marker: written bare, its last "#" would
    // be taken for the marker and dropped, changing the URL on the next save. Such
    // a URL can reach here unmarked (its "#" was followed by characters the URL
    // parser drops, such as U+0001), and then its path already ends with
    // "/chat/completions", so taking it verbatim changes nothing: it is held,
    // and written, as verbatim.
    const bool verbatim = normalised->verbatim || url->href().ends_with('#');
    return ChatEndpoint(std::move(*url), verbatim);
}

Url models_url(const ChatEndpoint& endpoint) {
    Url url = endpoint.url();
    std::string_view path = without_trailing_slashes(url.path);
    if (path.ends_with(chat_completions)) {
        path.remove_suffix(chat_completions.size());
    } else {
        const std::size_t slash = path.rfind('/');
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    }
    url.path = std::string(path) + "/models";
    url.query.reset();
    url.fragment.reset();
    return url;
}

}  // namespace velnara::endpoint
