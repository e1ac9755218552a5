// The portable facilities of the operating-system layer: real clocks and real threads.

#include <system_error>
#include <utility>

#include "platform/os/clock.hpp"
#include "platform/os/thread_name.hpp"
#include "platform/os/threads.hpp"

namespace velnara::os {

std::chrono::steady_clock::time_point SystemClock::steady_now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::system_now() { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<std::jthread, Win32Error> StandardThreads::start_thread(std::string name, ThreadBody body) {
    try {
        return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
            ThreadNameScope scope(std::move(name));
            body(std::move(stop));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Win32Error{static_cast<std::uint32_t>(e.code().value())});
    }
}

}  // namespace velnara::os
