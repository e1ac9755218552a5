/*
 * Keeps the chat requests in flight in one mutex-guarded map and cancels them singly, by session
 * or all together. Cancelling takes two steps: stop sources are copied out under the lock, then
 * signalled once it is released. The map itself is left alone by this; ChatStream::run inserts its
 * entry before it builds the request and removes it once the outcome is known.
 */
#include "services/ai/ai_client.hpp"

namespace velnara::ai {

// Takes no lock itself, so the caller must hold the one guarding the map. The map is keyed by
// request id, hence the walk over all entries to match a session.
std::vector<std::stop_source> collect_session_requests(const ActiveRequestMap& map,
                                                       const json::Uuid& session_id) {
    std::vector<std::stop_source> tokens;
    for (const auto& [id, entry] : map) {
        if (entry.session_id == session_id)
            tokens.push_back(entry.token);
    }
    return tokens;
}

bool ActiveRequests::insert(const json::Uuid& request_id, ActiveRequest entry) {
    std::lock_guard lock(mutex_);
    // On a duplicate id the first entry keeps its token, so the request already running can still
    // be cancelled.
    return map_.try_emplace(request_id, std::move(entry)).second;
}

void ActiveRequests::remove(const json::Uuid& request_id) {
    std::lock_guard lock(mutex_);
    map_.erase(request_id);
}

std::optional<std::stop_source> ActiveRequests::find(const json::Uuid& request_id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(request_id);
    if (it == map_.end())
        return std::nullopt;
    // The copy shares its stop state with the entry, so it stays usable after another thread
    // erases the entry.
    return it->second.token;
}

std::vector<std::stop_source> ActiveRequests::session_tokens(const json::Uuid& session_id) const {
    std::lock_guard lock(mutex_);
    return collect_session_requests(map_, session_id);
}

std::vector<std::stop_source> ActiveRequests::all_tokens() const {
    std::lock_guard lock(mutex_);
    std::vector<std::stop_source> tokens;
    tokens.reserve(map_.size());
    for (const auto& [id, entry] : map_)
        tokens.push_back(entry.token);
    return tokens;
}

bool ActiveRequests::contains(const json::Uuid& request_id) const {
    std::lock_guard lock(mutex_);
    return map_.contains(request_id);
}

std::size_t ActiveRequests::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

bool AiClient::cancel_request(const json::Uuid& request_id) {
    std::optional<std::stop_source> token = active_.find(request_id);  // the lock is released here
    if (!token)
        return false;
    // Stop callbacks run inside this call on the calling thread; one that used the table would
    // deadlock if the lock were still held.
    token->request_stop();
    return true;
}

std::size_t AiClient::cancel_session(const json::Uuid& session_id) {
    std::vector<std::stop_source> tokens = active_.session_tokens(session_id);
    for (std::stop_source& token : tokens)
        token.request_stop();
    // Counts entries found, including those cancelled earlier but not yet removed.
    return tokens.size();
}

std::size_t AiClient::cancel_all() {
    // The tokens are cancelled after the table's lock is released.
    std::vector<std::stop_source> tokens = active_.all_tokens();
    for (std::stop_source& token : tokens)
        token.request_stop();
    return tokens.size();
}

}  // namespace velnara::ai
