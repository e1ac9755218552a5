#pragma once
// The threads of the asynchronous commands (send_chat, discover_models). Each
// task runs on a named thread of its own and answers its call when its work
// ends; nothing cancels a task from here. The runner keeps every thread it
// started so that whoever tears the program down can wait for all of them
// before the host they answer through goes away.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velnara::commands {

class TaskRunner {
  public:
    TaskRunner() = default;
    // Waits for every task.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `body` on a new thread named `name` ("velnara-..."). When no
    // thread can be started, `body` runs on the calling thread instead, so
    // that its call is still answered.
    void start(std::string name, std::function<void()> body);

    // Blocks until every task started so far, and every task started while
    // waiting, has ended.
    void wait_all();

    // Tasks that have not yet ended.
    std::size_t running() const;

  private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the tasks that have ended; the caller holds mutex_.
    void reap_finished_locked();

    mutable std::mutex mutex_;  // guards tasks_
    std::list<Task> tasks_;
};

}  // namespace velnara::commands
