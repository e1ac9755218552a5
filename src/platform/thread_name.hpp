#pragma once
// Our threads' names. Each thread of the program carries a full name starting
// with "velnara-"; the registry keeps it whole, while the kernel, which takes
// at most 15 bytes, gets its first 15 bytes (what ps and debuggers show).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velnara::platform {

inline constexpr std::size_t kernel_thread_name_limit = 15;

// The part of `name` the kernel is given: at most 15 bytes, never ending
// inside a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

// Registers the calling thread's full name and gives the kernel its prefix.
// The entry is removed when the scope ends.
class ThreadNameScope {
  public:
    explicit ThreadNameScope(std::string name);
    ~ThreadNameScope();
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

  private:
    std::thread::id id_;
};

// The full name registered for a thread, if any.
std::optional<std::string> thread_name(std::thread::id id);
std::optional<std::string> current_thread_name();

}  // namespace velnara::platform
