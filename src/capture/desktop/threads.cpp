// Real threads behind the desktop's thread interface: the one backend every
// desktop shares, so it sits beside the interface.

#include "capture/desktop/threads.hpp"

#include <system_error>
#include <utility>

#include "platform/thread_name.hpp"

namespace velnara::desktop {

std::expected<std::jthread, Win32Error> StandardThreads::start_thread(std::string name,
                                                                      ThreadBody body) {
    try {
        return std::jthread(
            [name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
                platform::ThreadNameScope scope(std::move(name));
                body(std::move(stop));
            });
    } catch (const std::system_error& e) {
        return std::unexpected(Win32Error{static_cast<std::uint32_t>(e.code().value())});
    }
}

}  // namespace velnara::desktop
