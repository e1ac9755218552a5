#pragma once
// The threads of the asynchronous commands (send_chat, discover_models). Each
// task runs on a named thread while no other task uses it and answers its call
// when its work ends; nothing cancels a task from here. A thread whose task
// has ended waits a while for the next one before it ends: the next request
// then runs on a thread whose stack and heap are already in memory and in
// cache, not on a new one that faults its memory in afresh (a fast stream
// relayed on a new thread took half as long again). The runner keeps every
// thread it started so that whoever tears the program down can wait for all
// tasks before the host they answer through goes away.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace velnara::commands {

class TaskRunner {
  public:
    TaskRunner() = default;
    // Waits for every task, then ends the waiting threads.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `body` on a thread named `name` ("velnara-..."): one that waits
    // for a task, or a new one, so that tasks always run side by side. When
    // no thread can be started, `body` runs on the calling thread instead,
    // so that its call is still answered.
    void start(std::string name, std::function<void()> body);

    // Blocks until every task started so far, and every task started while
    // waiting, has ended.
    void wait_all();

    // Tasks that have not yet ended.
    std::size_t running() const;

    // How long a thread waits for another task before it ends, and how many
    // may wait at once.
    static constexpr std::chrono::seconds linger{30};
    static constexpr std::size_t max_waiting = 2;

  private:
    struct Task {
        std::string name;
        std::function<void()> body;
    };
    struct Worker {
        std::jthread thread;
        bool ended = false;  // its loop has returned: the join is immediate
    };

    // A thread's loop: `task`, then the tasks handed to it while it waits.
    void work(std::list<Worker>::iterator self, Task task);
    // Joins the threads that have ended; the caller holds mutex_.
    void reap_ended_locked();

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable task_ready_;
    std::condition_variable all_done_;
    std::deque<Task> queued_;     // handed to a waiting thread, not yet taken
    std::size_t unfinished_ = 0;  // tasks started and not yet ended
    std::size_t waiting_ = 0;     // threads waiting for a task
    bool ending_ = false;         // the destructor has begun: waiting threads end
    std::list<Worker> workers_;
};

}  // namespace velnara::commands
