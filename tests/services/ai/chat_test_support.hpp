/*
 * Turns streamed chat events into short strings a test can compare, and stores each event with its
 * arrival time so another thread can wait for it. Emits and flushes update the record under one
 * mutex and then wake the waiters, which re-check a count. A test typically builds a request,
 * passes a sink to the client, waits for a number of events, then reads the record.
 */
#pragma once
// Shared pieces of the AI client's loopback tests: a sink that records the
// events it is given, and requests aimed at a loopback server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "domain/chat_records.hpp"
#include "services/ai/chat_event_sink.hpp"
#include "services/ai/chat_request.hpp"

namespace velnara::ai::testing {

using Clock = std::chrono::steady_clock;

// "delta:content:Hi", "completed:<content>|<reasoning>", "cancelled", "error:<message>".
inline std::string describe(const domain::ChatStreamEvent& event) {
    struct V {
        std::string operator()(const domain::ChatDeltaEvent& e) const {
            // The std::string wrapper is needed because both operands of + would otherwise be char
            // pointers, which cannot be added. Every kind other than Content is labelled
            // reasoning.
            return std::string("delta:") +
                   (e.kind == domain::DeltaKind::Content ? "content:" : "reasoning:") + e.text;
        }
        std::string operator()(const domain::ChatCompletedEvent& e) const {
            return "completed:" + e.content + "|" + e.reasoning;
        }
        std::string operator()(const domain::ChatCancelledEvent&) const { return "cancelled"; }
        std::string operator()(const domain::ChatErrorEvent& e) const {
            return "error:" + e.message;
        }
    };
    return std::visit(V{}, event);
}

// Returns the request id first, then the session id. The generic lambda compiles only while every
// event alternative has both fields with the same types.
inline std::pair<json::Uuid, json::Uuid> ids_of(const domain::ChatStreamEvent& event) {
    return std::visit([](const auto& e) { return std::pair{e.request_id, e.session_id}; }, event);
}

class RecordingSink final : public ChatEventSink {
  public:
    // Called with each event before emit answers (outside the sink's lock).
    std::function<void(const domain::ChatStreamEvent&)> on_emit;
    // The emit with this index (0 = first) fails with EventDelivery.
    int fail_at = -1;

    // Records first and reports afterwards, so an emit that fails is still stored: with fail_at =
    // 1 the second emit returns the error and events_ holds two entries. Waiters are woken before
    // on_emit runs, so wait_for can return while the callback is still busy. The lock is released
    // by then, which lets the callback call the sink's own readers without deadlocking.
    std::expected<void, AiError> emit(const domain::ChatStreamEvent& event) override {
        int index;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<int>(events_.size());
            events_.push_back(event);
            times_.push_back(Clock::now());
        }
        cv_.notify_all();
        if (on_emit)
            on_emit(event);
        if (index == fail_at)
            return std::unexpected(make_error(AiErrorKind::EventDelivery));
        return {};
    }

    std::vector<std::string> described() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            out.push_back(describe(e));
        return out;
    }
    std::vector<domain::ChatStreamEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    Clock::time_point time_of(std::size_t index) const {
        std::lock_guard lock(mutex_);
        // Throws std::out_of_range if that event has not arrived, so wait for index + 1 events
        // first.
        return times_.at(index);
    }
    bool wait_for(std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // Returns at once if n events are already there, and false if the timeout passes first.
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }

    // How many events had been emitted at the last flush.
    void flush() override {
        {
            std::lock_guard lock(mutex_);
            flushed_ = events_.size();
        }
        cv_.notify_all();
    }
    std::size_t flushed() const {
        std::lock_guard lock(mutex_);
        return flushed_;
    }
    bool wait_for_flushed(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // Compares an event count, not a number of flushes: three emits and a flush give 3, and
        // later emits leave it at 3 until the next flush. With n = 0 it succeeds before any flush.
        return cv_.wait_for(lock, timeout, [&] { return flushed_ >= n; });
    }

  private:
    // Mutable so that the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<domain::ChatStreamEvent> events_;
    // Parallel to events_: both grow under the same lock, so one index fits both.
    std::vector<Clock::time_point> times_;
    std::size_t flushed_ = 0;
};

// A chat request to `base` (e.g. "http://127.0.0.1:1234/v1"), sent to
// base + "/chat/completions".
inline ChatRequest make_request(const std::string& base, bool stream,
                                domain::AuthMode auth_mode = domain::AuthMode::None) {
    ChatRequest r;
    r.request_id = json::Uuid::generate_v4();
    r.session_id = json::Uuid::generate_v4();
    r.profile.id = json::Uuid::generate_v4();
    r.profile.name = "Loopback";
    // The result is dereferenced unchecked, so base must be a URL the parser accepts.
    r.profile.endpoint = *endpoint::parse_chat_endpoint(base);
    r.profile.model = "test-model";
    r.profile.auth_mode = auth_mode;
    domain::ChatMessage m;
    m.id = json::Uuid::generate_v4();
    m.role = domain::MessageRole::User;
    m.content.push_back(domain::TextPart{"Hello"});
    r.messages.push_back(std::move(m));
    r.stream = stream;
    return r;
}

}  // namespace velnara::ai::testing
