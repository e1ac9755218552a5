/*
 * Checks that a callable runs on a separate thread with at least the requested stack, that its
 * exception reaches the caller, and that a refused stack size is an error without the callable
 * having run.
 */
#include "platform/stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <stdexcept>
#include <thread>

namespace velnara::platform {
namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

// Asks the running thread for its real stack size. On failure it returns 0, which fails the
// comparison in the test.
std::size_t own_stack_size() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

TEST(StackThread, RunsOnAnotherThreadWithTheStackAskedFor) {
    for (std::size_t asked : {8 * mebibyte, 20 * mebibyte}) {
        std::size_t seen = 0;
        std::thread::id where;
        // The locals are captured by reference and read right after the call, so it must not
        // return before the callable has finished.
        auto ran = run_on_thread_with_stack(asked, [&] {
            seen = own_stack_size();
            where = std::this_thread::get_id();
        });
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_GE(seen, asked);
        EXPECT_NE(where, std::this_thread::get_id());
    }
}

TEST(StackThread, ExceptionsComeBackAndRefusedStacksRunNothing) {
    EXPECT_THROW(
        (void)run_on_thread_with_stack(8 * mebibyte, [] { throw std::runtime_error("x"); }),
        std::runtime_error);
    bool ran = false;
    // One byte is below the smallest stack a POSIX thread may have.
    auto refused = run_on_thread_with_stack(1, [&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velnara::platform
