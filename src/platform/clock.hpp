#pragma once
// Time as the capture helpers see it: a steady clock for their own deadlines
// and pauses, and the wall clock for capture times. A simulated desktop can
// run these on a virtual clock, so that paths which depend on timing run the
// same way on every machine.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velnara::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual std::chrono::system_clock::time_point system_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The machine's own clocks.
class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point steady_now() override;
    std::chrono::system_clock::time_point system_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// A steady clock a thread waits on: the machine's by default; a test passes
// one it moves itself, so that a wait which must end at a deadline ends when
// the test says so, and "nothing happened meanwhile" needs no real sleep.
class WaitClock {
  public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits on `ready` as condition_variable_any does (`lock` held on entry
    // and on return) until `done()` holds, a stop is requested or, with a
    // deadline, this clock reaches it. `done` is checked with `lock` held,
    // and whoever makes it true notifies `ready` after taking the same mutex.
    // Returns `done()`.
    virtual bool wait_until(std::condition_variable_any& ready, std::unique_lock<std::mutex>& lock,
                            std::stop_token stop,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::function<bool()>& done) = 0;
};

// The machine's steady clock; one for the whole program.
WaitClock& steady_wait_clock();

}  // namespace velnara::platform
