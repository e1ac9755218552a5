#pragma once
// Chat endpoints: the free text a user gives as a model profile's address (a
// service's base address, or the full address of its chat-completions
// operation) turned into the URL chat requests are posted to, and the URL model
// discovery asks for the list of models. A trailing "#" (the verbatim marker)
// asks for the address to be taken as it is.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "endpoint/url.hpp"

namespace velnara::endpoint {

// Every refusal carries the same detail; the domain layer shows it as
// "invalid endpoint: expected an HTTP(S) URL".
struct EndpointError {
    std::string_view message() const { return "expected an HTTP(S) URL"; }
    friend bool operator==(const EndpointError&, const EndpointError&) = default;
};

class ChatEndpoint {
  public:
    // Holds no URL: a placeholder for records before their reader fills them.
    // Real endpoints come only from parse_chat_endpoint.
    ChatEndpoint() = default;

    const Url& url() const { return url_; }
    // The URL's text: what chat requests are posted to.
    std::string text() const { return url_.href(); }
    // Taken as written: given with the marker, so it never gains
    // "/chat/completions". A URL whose text ends in "#" counts as verbatim too,
    // because only the marker lets such a text read back (see parse_chat_endpoint).
    bool verbatim() const { return verbatim_; }
    // The text to store in settings and put in replies: the URL's text, with the
    // marker after it when verbatim. parse_chat_endpoint of it gives back an
    // endpoint equal to this one, so writing that again gives the same text.
    std::string written_form() const;

    friend bool operator==(const ChatEndpoint&, const ChatEndpoint&) = default;

  private:
    friend std::expected<ChatEndpoint, EndpointError> parse_chat_endpoint(std::string_view);
    ChatEndpoint(Url url, bool verbatim) : url_(std::move(url)), verbatim_(verbatim) {}

    Url url_;
    bool verbatim_ = false;
};

// The normalised endpoint text. Trims Unicode white space; a trailing "#" is
// removed and the rest returned as it is, once it parses as an http(s) URL;
// otherwise the URL's path gets "/chat/completions" unless it already ends so
// (trailing "/" removed first), and the URL's text is returned.
[[nodiscard]] std::expected<std::string, EndpointError> normalize_chat_endpoint(
    std::string_view text);

// The endpoint a model profile or a discovery request holds; what their readers call.
[[nodiscard]] std::expected<ChatEndpoint, EndpointError> parse_chat_endpoint(std::string_view text);

// Where model discovery lists the models: the chat endpoint with its
// "/chat/completions" (or, for other paths, its last segment) replaced by
// "/models", without query and fragment.
Url models_url(const ChatEndpoint& endpoint);

}  // namespace velnara::endpoint
