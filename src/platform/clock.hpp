#pragma once
// Time as the capture helpers see it: a steady clock for their own deadlines
// and pauses, and the wall clock for capture times. A simulated desktop can
// run these on a virtual clock, so that paths which depend on timing run the
// same way on every machine.

#include <chrono>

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

}  // namespace velnara::platform
