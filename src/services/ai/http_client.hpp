#pragma once
// The HTTP side of the AI client, on libcurl, which is loaded by the first
// request (a program that never sends one never loads it). When it cannot
// be loaded, every request fails to open and standard error says why.
//
// HttpClient is the one shared configuration of all AI traffic (the total
// time-out of a request, its whole reply included). A Transfer is one request
// in flight, driven on the thread that waits for it through a multi handle of
// its own: the request's cancellation token wakes that wait at once
// (curl_multi_wakeup from a stop callback), and every wait looks at the token
// before it hands out anything, so cancellation wins over a reply that is
// ready at the same moment. Redirects are never followed, nothing is ever
// printed, and signals are never used (the waits run on many threads).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/large_blocks.hpp"
#include "services/ai/ai_error.hpp"

namespace velnara::ai {

inline constexpr std::chrono::milliseconds default_total_timeout{120'000};

// A reply read whole (a plain chat reply, a model list) is an input from
// outside like any other: a longer body is refused as invalid, and reading
// stops there.
inline constexpr std::size_t max_reply_body_bytes = std::size_t{64} << 20;

// The most one read_append adds (measured with libcurl 7.88: one round hands
// over at most about a hundred buffers of 16 KiB), with room to spare.
inline constexpr std::size_t max_read_bytes = std::size_t{4} << 20;

struct HttpClientOptions {
    // Connecting, sending and reading the whole reply, a streamed one included.
    std::chrono::milliseconds total_timeout = default_total_timeout;
};

class HttpClient {
  public:
    // InvalidConfiguration when the options are unusable (a negative time-out).
    [[nodiscard]] static std::expected<HttpClient, AiError> create(HttpClientOptions options = {});

    const HttpClientOptions& options() const { return options_; }

  private:
    explicit HttpClient(HttpClientOptions options) : options_(options) {}
    HttpClientOptions options_;
};

// A header value; a sensitive one (the authorization) is wiped from memory
// when it is released and is never shown anywhere.
class HeaderValue {
  public:
    explicit HeaderValue(std::string value, bool sensitive = false);
    HeaderValue(HeaderValue&& other) noexcept;
    HeaderValue& operator=(HeaderValue&& other) noexcept;
    HeaderValue(const HeaderValue&) = delete;
    HeaderValue& operator=(const HeaderValue&) = delete;
    ~HeaderValue();

    std::string_view value() const { return value_; }
    bool sensitive() const { return sensitive_; }

  private:
    std::string value_;
    bool sensitive_ = false;
};

// Lower-case header names to values.
using RequestHeaders = std::map<std::string, HeaderValue>;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    // Absent when the endpoint text is not a usable URL: the request can be
    // built, and fails when it is sent.
    std::optional<std::string> url;
    RequestHeaders headers;
    std::string body;  // sent with POST
};

struct ReplyHead {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;  // the first Content-Type of the final reply
};

// What a wait ended with. `code` is libcurl's result for `failed`.
struct WaitResult {
    enum class Kind : std::uint8_t { Ready, Cancelled, Failed, End };
    Kind kind = Kind::Ready;
    int code = 0;
};

class Transfer {
  public:
    // Prepares the request; nothing is sent before the first wait. Fails
    // (with libcurl's code) only when the library cannot take the request
    // or cannot be loaded (CURLE_FAILED_INIT).
    [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, int> open(
        const HttpClient& client, const HttpRequest& request, std::stop_token cancel);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sends the request and waits for the head of the final reply:
    // ready (head() is then set), cancelled or failed.
    WaitResult wait_head();
    const ReplyHead& head() const { return head_; }

    // Waits for more of the body and appends it to `out`: ready with at
    // least one byte, end of a complete body, cancelled or failed. The bytes
    // land there straight from the connection, copied once.
    WaitResult read_append(platform::ByteString& out);

  private:
    Transfer() = default;
    struct Curl;
    WaitResult pump();
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

    std::unique_ptr<Curl> curl_;
    std::stop_token cancel_;
    ReplyHead head_;
    bool in_final_head_ = false;
    bool head_done_ = false;
    bool done_ = false;
    int result_ = 0;
    platform::ByteString body_;
    platform::ByteString* into_ = &body_;  // where arriving body bytes go
};

}  // namespace velnara::ai
