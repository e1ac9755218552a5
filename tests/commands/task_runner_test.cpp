// The command tasks' threads: named, running side by side, and all waited for.

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>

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

}  // namespace
}  // namespace velnara::commands
