#include "platform/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace velnara::platform {
namespace {

TEST(ThreadName, KernelGetsTheFirstFifteenBytes) {
    EXPECT_EQ(kernel_thread_name("velnara-mouse"), "velnara-mouse");
    EXPECT_EQ(kernel_thread_name("velnara-capture"), "velnara-capture");
    EXPECT_EQ(kernel_thread_name("velnara-clipboard-capture"), "velnara-clipboa");
    // A two-byte character that would straddle the limit is left out whole.
    EXPECT_EQ(kernel_thread_name("velnara-abcdef\xC3\xBC-x"), "velnara-abcdef");
}

TEST(ThreadName, NamedThreadCarriesItsFullNameAndTheKernelItsPrefix) {
    std::promise<std::pair<std::optional<std::string>, std::string>> seen;
    std::jthread thread([&] {
        ThreadNameScope scope("velnara-clipboard-capture");
        std::array<char, 32> kernel{};
        pthread_getname_np(pthread_self(), kernel.data(), kernel.size());
        seen.set_value({current_thread_name(), std::string(kernel.data())});
    });
    const std::thread::id id = thread.get_id();
    auto [full, kernel] = seen.get_future().get();
    thread.join();
    EXPECT_EQ(full, "velnara-clipboard-capture");
    EXPECT_EQ(kernel, "velnara-clipboa");
    // The entry goes when the thread ends.
    EXPECT_EQ(thread_name(id), std::nullopt);
}

// A thread still running while the process exits ends its scope after the
// static objects are destroyed (our exit handler, registered before the
// names were first used, runs after them).
TEST(ThreadName, AThreadEndingDuringExitStillEndsItsScope) {
    // A fresh process, where the names were not used before the handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::thread late;
            static std::atomic<bool> go{false};
            std::atexit([] {
                go = true;
                late.join();
            });
            std::promise<void> named;
            late = std::thread([&named] {
                ThreadNameScope scope("late helper");
                named.set_value();
                while (!go)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            named.get_future().wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velnara::platform
