#pragma once
// The AI client of the process: the shared HTTP client and the table of chat
// requests in flight, so that a request can be stopped while its reply is
// still arriving.
//
// A cancellation token is a std::stop_source: every copy is a handle on the
// same one-way flag, and cancelling wakes whoever waits on it. The table's
// lock guards only the map; it is held for one lookup, insertion, removal or
// walk, never while a token is cancelled, an event is emitted or HTTP work
// runs, and no other lock is taken while it is held.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "json/uuid.hpp"
#include "services/ai/http_client.hpp"

namespace velnara::ai {

struct ActiveRequest {
    json::Uuid session_id;
    std::stop_source token;
};

using ActiveRequestMap = std::map<json::Uuid, ActiveRequest>;

// Handles on the tokens of every entry of `session_id`, in the map's order.
std::vector<std::stop_source> collect_session_requests(const ActiveRequestMap& map,
                                                       const json::Uuid& session_id);

class ActiveRequests {
  public:
    // Registration by the chat stream task: false, and nothing changed, when
    // the id is already registered.
    bool insert(const json::Uuid& request_id, ActiveRequest entry);
    // Unregistration by the chat stream task when it ends.
    void remove(const json::Uuid& request_id);

    // A handle on the request's token, when it is registered.
    std::optional<std::stop_source> find(const json::Uuid& request_id) const;
    std::vector<std::stop_source> session_tokens(const json::Uuid& session_id) const;
    std::vector<std::stop_source> all_tokens() const;
    bool contains(const json::Uuid& request_id) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    ActiveRequestMap map_;
};

class AiClient {
  public:
    explicit AiClient(HttpClient http) : http_(http) {}
    AiClient(const AiClient&) = delete;
    AiClient& operator=(const AiClient&) = delete;

    const HttpClient& http() const { return http_; }
    ActiveRequests& active_requests() { return active_; }
    const ActiveRequests& active_requests() const { return active_; }

    // True when the request was registered; its token is now cancelled. The
    // entry stays until its task notices and unregisters.
    bool cancel_request(const json::Uuid& request_id);
    // The number of registered requests of the session, all now cancelled.
    std::size_t cancel_session(const json::Uuid& session_id);
    // Every registered request, all now cancelled: the program is ending and
    // must not wait for streams that may run until their time-out.
    std::size_t cancel_all();

  private:
    HttpClient http_;
    ActiveRequests active_;
};

}  // namespace velnara::ai
