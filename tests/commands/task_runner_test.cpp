// The command tasks' threads: named, running side by side, and all waited for.

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "commands/task_runner.hpp"
#include "platform/thread_name.hpp"

namespace velnara::commands {
namespace {

TEST(TaskRunner, RunsNamedTasksSideBySideAndWaitsForAll) {
    TaskRunner runner;
    std::latch both_running(2);
    std::latch release(1);
    std::mutex mutex;
    std::set<std::string> names;
    for (const char* name : {"velnara-send-chat", "velnara-discover-models"}) {
        runner.start(name, [&] {
            {
                std::lock_guard lock(mutex);
                names.insert(platform::current_thread_name().value_or("?"));
            }
            both_running.count_down();
            release.wait();
        });
    }
    both_running.wait();
    EXPECT_EQ(runner.running(), 2u);
    EXPECT_EQ(names, (std::set<std::string>{"velnara-send-chat", "velnara-discover-models"}));

    release.count_down();
    runner.wait_all();
    EXPECT_EQ(runner.running(), 0u);

    // Finished tasks are joined as new ones start; a later wait still covers the new one.
    bool ran = false;
    runner.start("velnara-send-chat", [&] { ran = true; });
    runner.wait_all();
    EXPECT_TRUE(ran);
}

// A thread whose task has ended takes the next one, under the next task's
// name; a runner ended with a thread waiting for work ends it at once.
TEST(TaskRunner, ThreadWhoseTaskEndedTakesTheNext) {
    std::thread::id first_thread, second_thread;
    std::string second_name;
    {
        TaskRunner runner;
        runner.start("velnara-discover-models", [&] { first_thread = std::this_thread::get_id(); });
        runner.wait_all();
        runner.start("velnara-send-chat", [&] {
            second_thread = std::this_thread::get_id();
            second_name = platform::current_thread_name().value_or("?");
        });
        runner.wait_all();
        EXPECT_EQ(runner.running(), 0u);
    }
    EXPECT_EQ(first_thread, second_thread);
    EXPECT_NE(first_thread, std::this_thread::get_id());
    EXPECT_EQ(second_name, "velnara-send-chat");
}

}  // namespace
}  // namespace velnara::commands
