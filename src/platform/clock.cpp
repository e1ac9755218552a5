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

}  // namespace velnara::platform
