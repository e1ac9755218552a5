/*
 * Forwards the clock interfaces to the standard library: SystemClock reads and sleeps directly,
 * while one shared wait clock blocks on the caller's condition variable.
 */
#include "platform/clock.hpp"

#include <thread>

namespace velnara::platform {

std::chrono::steady_clock::time_point SystemClock::steady_now() {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::system_now() {
    return std::chrono::system_clock::now();
}

void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

namespace {

class SteadyWaitClock final : public WaitClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    bool wait_until(std::condition_variable_any& ready, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    const std::function<bool()>& done) override {
        // Without a deadline only done() or a stop request ends the wait; a deadline already past
        // yields done()'s current result.
        if (deadline)
            return ready.wait_until(lock, stop, *deadline, done);
        return ready.wait(lock, stop, done);
    }
};

}  // namespace

WaitClock& steady_wait_clock() {
    // Built on the first call, which the language makes thread-safe; it has no fields, so threads
    // can share it.
    static SteadyWaitClock clock;
    return clock;
}

}  // namespace velnara::platform
