#pragma once
// A thread with a stack of a chosen size, run to its end before the call
// returns. std::thread has no way to ask for a stack size, and the default
// (the process's stack limit) differs from one session to the next.

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace velnara::platform {

// Runs `work` on a new thread whose stack holds at least `stack_bytes`, and
// waits for it. Fails, without running `work`, when the thread cannot be
// made. An exception thrown by `work` is rethrown here.
[[nodiscard]] std::expected<void, std::error_code> run_on_thread_with_stack(
    std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace velnara::platform
