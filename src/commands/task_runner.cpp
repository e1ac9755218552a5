#include "commands/task_runner.hpp"

#include <system_error>

#include "platform/thread_name.hpp"

namespace velnara::commands {

TaskRunner::~TaskRunner() {
    wait_all();
}

void TaskRunner::reap_finished_locked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            it->thread.join();  // its body has returned: the join is immediate
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskRunner::start(std::string name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The body is shared with the thread so that it is still here to run
    // inline should the thread fail to start.
    auto shared_body = std::make_shared<std::function<void()>>(std::move(body));
    std::jthread thread;
    try {
        thread = std::jthread([name, shared_body, done] {
            {
                platform::ThreadNameScope scope(name);
                (*shared_body)();
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        (*shared_body)();
        return;
    }
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void TaskRunner::wait_all() {
    for (;;) {
        std::list<Task> batch;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty())
                return;
            batch.swap(tasks_);
        }
        batch.clear();  // joins, outside the lock: a task may start another meanwhile
    }
}

std::size_t TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Task& t : tasks_)
        n += t.done->load() ? 0 : 1;
    return n;
}

}  // namespace velnara::commands
