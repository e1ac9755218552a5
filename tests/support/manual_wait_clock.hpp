#pragma once
// A steady clock that moves only when a test advances it. A thread waiting
// on it with a deadline wakes when an advance reaches the deadline; the test
// can wait until that thread waits again, so "nothing happened in three
// cycles" is seen without sleeping three cycles. It is also a desktop's
// clock (steady and wall time, both moved by the same advances), so that
// what a thread waits for and what it measures run on one time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

namespace velnara::test {

class ManualWaitClock final : public platform::WaitClock, public platform::Clock {
  public:
    // The wall time when the clock has not moved yet.
    static constexpr std::chrono::system_clock::time_point wall_start{
        std::chrono::milliseconds{1'700'000'000'000}};

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(time_mutex_);
        return now_;
    }
    std::chrono::steady_clock::time_point steady_now() override { return now(); }
    std::chrono::system_clock::time_point system_now() override {
        return wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                now().time_since_epoch());
    }
    // Time passes only when the test moves it: a sleep ends when an advance
    // reaches its end.
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        const auto until =
            now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        (void)wait_until(never, lock, {}, until, [] { return false; });
    }

    bool wait_until(std::condition_variable_any& ready, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    const std::function<bool()>& done) override {
        Waiter waiter{&ready, lock.mutex(), deadline, &done};
        // The waiter's mutex is never held while taking waiters_mutex_: an
        // advance takes them in the other order.
        lock.unlock();
        {
            std::lock_guard guard(waiters_mutex_);
            waiters_.push_back(&waiter);
            ++begun_;
        }
        changed_.notify_all();
        lock.lock();
        // An advance updates the time, then takes this mutex before it
        // notifies: a wake-up cannot fall between the check and the wait.
        ready.wait(lock, stop, [&] { return done() || (deadline && now() >= *deadline); });
        const bool result = done();
        lock.unlock();
        {
            std::lock_guard guard(waiters_mutex_);
            std::erase(waiters_, &waiter);
        }
        changed_.notify_all();
        lock.lock();
        return result;
    }

    // Moves the clock and wakes every waiter whose deadline it reaches.
    void advance(std::chrono::steady_clock::duration by) {
        {
            std::lock_guard lock(time_mutex_);
            now_ += by;
        }
        std::lock_guard guard(waiters_mutex_);
        for (Waiter* waiter : waiters_) {
            { std::lock_guard waiting(*waiter->mutex); }
            waiter->ready->notify_all();
        }
    }

    // How many waits have begun so far.
    std::size_t begun() {
        std::lock_guard guard(waiters_mutex_);
        return begun_;
    }

    // Waits until at least `min_begun` waits have begun and a thread waits
    // on this clock with neither its deadline reached nor what it waits for
    // come: it is idle until an event or an advance. False after `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout, std::size_t min_begun = 0) {
        std::unique_lock guard(waiters_mutex_);
        return changed_.wait_for(guard, timeout, [&] {
            const auto at = now();
            return begun_ >= min_begun && !waiters_.empty() &&
                   std::none_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) {
                       if (w->deadline && at >= *w->deadline)
                           return true;
                       std::lock_guard waiting(*w->mutex);
                       return (*w->done)();
                   });
        });
    }

  private:
    struct Waiter {
        std::condition_variable_any* ready;
        std::mutex* mutex;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        const std::function<bool()>* done;
    };

    std::mutex time_mutex_;  // guards now_
    std::chrono::steady_clock::time_point now_{};
    std::mutex waiters_mutex_;  // guards waiters_ and begun_
    std::condition_variable changed_;
    std::vector<Waiter*> waiters_;
    std::size_t begun_ = 0;
};

}  // namespace velnara::test
