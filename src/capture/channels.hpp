#pragma once
// The queues between capture threads: an unbounded multi-producer queue of
// requests, and one-shot reply channels. A reply channel tells its sender
// when nobody waits any more (the late reply is then dropped) and tells its
// receiver when the sender went away without answering.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/clock.hpp"

namespace velnara::capture {

// Why a wait ended without an item or reply.
enum class WaitEnd { TimedOut, Closed };

template <class T>
class UnboundedQueue {
  public:
    // False once the queue is closed: nobody will take the item.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The next item; none when a stop is requested or the queue is closed and empty.
    std::optional<T> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The next item, or why there is none: the deadline passed (a stop
    // request ends the wait the same way), or the queue is closed and empty.
    [[nodiscard]] std::expected<T, WaitEnd> pop_until(
        std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::unexpected(closed_ ? WaitEnd::Closed : WaitEnd::TimedOut);
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // As pop_until, on `clock`; without a deadline only an item, the close or
    // a stop ends the wait.
    [[nodiscard]] std::expected<T, WaitEnd> pop_on(
        platform::WaitClock& clock, std::optional<std::chrono::steady_clock::time_point> deadline,
        std::stop_token stop) {
        std::unique_lock lock(mutex_);
        clock.wait_until(ready_, lock, std::move(stop), deadline,
                         [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::unexpected(closed_ ? WaitEnd::Closed : WaitEnd::TimedOut);
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Refuses every later push and hands back what was still waiting.
    std::deque<T> close() {
        std::deque<T> left;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            left.swap(items_);
        }
        ready_.notify_all();
        return left;
    }

  private:
    std::mutex mutex_;  // guards items_ and closed_
    std::condition_variable_any ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

template <class T>
struct ReplyState {
    std::mutex mutex;  // guards the three members below
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};

template <class T>
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { finish(); }

    // False when the receiver stopped waiting (the reply is dropped) or a reply was already sent.
    bool send(T value) {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone || state_->value)
                return false;
            state_->value = std::move(value);
        }
        state_->changed.notify_all();
        return true;
    }

  private:
    void finish() {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->changed.notify_all();
        state_.reset();
    }
    std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
  public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The reply, or why there is none: the deadline passed, or the sender went away.
    [[nodiscard]] std::expected<T, WaitEnd> wait_until(
        std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(
            lock, deadline, [&] { return state_->value.has_value() || state_->sender_gone; });
        if (state_->value)
            return std::move(*state_->value);
        return std::unexpected(state_->sender_gone ? WaitEnd::Closed : WaitEnd::TimedOut);
    }

  private:
    std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto state = std::make_shared<ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace velnara::capture
