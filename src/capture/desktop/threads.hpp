#pragma once
// Starting named threads. Creating a thread can fail; the failure is a value
// carrying the system's error code, never an exception.

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

using ThreadBody = std::move_only_function<void(std::stop_token)>;

class Threads {
  public:
    virtual ~Threads() = default;
    // Starts `body` on a new thread that carries `name` (a full "velnara-..." name).
    [[nodiscard]] virtual std::expected<std::jthread, Win32Error> start_thread(std::string name,
                                                                               ThreadBody body) = 0;
};

// Real threads; each registers its name for the time it runs.
class StandardThreads final : public Threads {
  public:
    [[nodiscard]] std::expected<std::jthread, Win32Error> start_thread(std::string name,
                                                                       ThreadBody body) override;
};

}  // namespace velnara::desktop
