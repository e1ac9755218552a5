#include "platform/os/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <future>

#include "platform/os/threads.hpp"

namespace velnara::os {
namespace {

TEST(ThreadName, KernelGetsTheFirstFifteenBytes) {
    EXPECT_EQ(kernel_thread_name("velnara-uia"), "velnara-uia");
    EXPECT_EQ(kernel_thread_name("velnara-clipboard-capture"), "velnara-clipboa");
    // A two-byte character that would straddle the limit is left out whole.
    EXPECT_EQ(kernel_thread_name("velnara-abcdef\xC3\xBC-x"), "velnara-abcdef");
}

TEST(ThreadName, StartedThreadCarriesItsFullNameAndTheKernelItsPrefix) {
    StandardThreads threads;
    std::promise<std::pair<std::optional<std::string>, std::string>> seen;
    auto thread = threads.start_thread("velnara-clipboard-capture", [&](std::stop_token) {
        std::array<char, 32> kernel{};
        pthread_getname_np(pthread_self(), kernel.data(), kernel.size());
        seen.set_value({current_thread_name(), std::string(kernel.data())});
    });
    ASSERT_TRUE(thread.has_value());
    const std::thread::id id = thread->get_id();
    auto [full, kernel] = seen.get_future().get();
    thread->join();
    EXPECT_EQ(full, "velnara-clipboard-capture");
    EXPECT_EQ(kernel, "velnara-clipboa");
    // The entry goes when the thread ends.
    EXPECT_EQ(thread_name(id), std::nullopt);
}

}  // namespace
}  // namespace velnara::os
