#pragma once
// Test servers on 127.0.0.1 that speak the chat-completions protocol.
//
// LoopbackServer is a real HTTP server (cpp-httplib) whose routes are scripted
// per test: status, headers, a body written piece by piece with pauses or a
// stall, a plain JSON reply, a models list. RawServer answers every connection
// from a script of raw bytes, for the streams a well-behaved server cannot
// produce: a reset, a chunked body cut short, a reply without Content-Type.
// Both record every request they receive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnara::test {

using namespace std::chrono_literals;

// One step of writing a reply body.
struct Action {
    enum class Kind : std::uint8_t {
        Write,  // send these bytes (one chunk of a chunked body)
        Pause,  // wait, then go on
        Stall,  // send nothing until the server stops, stalls are released or the client leaves
        Reset,  // RawServer only: drop the connection with a TCP Reset
        Close,  // end the reply here: RawServer closes the socket, LoopbackServer cuts the chunked
                // body
    };
    Kind kind = Kind::Write;
    std::string bytes;
    std::chrono::milliseconds duration{0};

    static Action write(std::string bytes) { return {Kind::Write, std::move(bytes), {}}; }
    static Action pause(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
    static Action stall() { return {Kind::Stall, {}, {}}; }
    static Action reset() { return {Kind::Reset, {}, {}}; }
    static Action close() { return {Kind::Close, {}, {}}; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A scripted reply of LoopbackServer. With `chunked`, the body actions are
// written as chunks of a chunked body, which ends cleanly after the last
// action; otherwise the concatenated writes are sent with a Content-Length.
struct Reply {
    int status = 200;
    std::string content_type;  // empty: none set
    Headers headers;
    std::vector<Action> body;
    bool chunked = true;
};

// "data: <payload>\n\n": one event of a text/event-stream body.
std::string sse_event(std::string_view payload);
// A streamed chunk whose delta holds one member, e.g. delta_chunk("content", "Hi").
std::string delta_chunk(std::string_view member, std::string_view text);
// A streamed reply: every text in `events` becomes one written event (already
// framed: use sse_event or raw text), then "data: [DONE]" unless `done` is false.
Reply sse_reply(const std::vector<std::string>& events, bool done = true);
// A plain reply with a JSON (or any) body and a Content-Length.
Reply json_reply(std::string body, int status = 200);
// {"choices":[{"message":{"content":...}}]}
std::string completion_body(std::string_view content);
// {"data":[{"id":...},...]}
std::string models_body(const std::vector<std::string>& ids);

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    Headers headers;     // names lower-cased, in arrival order
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
    std::size_t header_count(std::string_view lower_name) const;
};

class RequestLog {
  public:
    void add(RecordedRequest r);
    std::vector<RecordedRequest> all() const;
    std::size_t size() const;
    // Waits until at least n requests have arrived; false after `timeout`.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

class LoopbackServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Every request to `path` with `method` ("GET", "POST") gets this reply.
    void route(std::string method, std::string path, Reply reply);
    void route(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const { return log_.all(); }
    std::size_t request_count() const { return log_.size(); }
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        return log_.wait_for(n, timeout);
    }
    // Ends every stall now in progress and every later one.
    void release_stalls();
    // Number of replies whose body has been written to its end (or cut), so a
    // test can tell that the server noticed a departed client.
    std::size_t finished_replies() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    RequestLog log_;
};

class RawServer {
  public:
    // Each connection: the request is read and recorded, then `script` runs.
    // Writes go out as they are; the reply's head is part of the first write.
    explicit RawServer(std::vector<Action> script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path = "") const;
    std::vector<RecordedRequest> requests() const { return log_.all(); }
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        return log_.wait_for(n, timeout);
    }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    RequestLog log_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
std::uint16_t unused_port();

}  // namespace velnara::test
