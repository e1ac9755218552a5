#include "commands/task_runner.hpp"

#include <memory>
#include <system_error>

#include "platform/thread_name.hpp"

namespace velnara::commands {

TaskRunner::~TaskRunner() {
    wait_all();
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        workers.swap(workers_);
    }
    task_ready_.notify_all();
    workers.clear();  // joins, outside the lock
}

void TaskRunner::reap_ended_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->ended) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void TaskRunner::start(std::string name, std::function<void()> body) {
    std::unique_lock lock(mutex_);
    reap_ended_locked();
    if (waiting_ > queued_.size()) {
        ++unfinished_;
        queued_.push_back(Task{std::move(name), std::move(body)});
        lock.unlock();
        task_ready_.notify_one();
        return;
    }
    // Shared with the thread so that it is still here to run inline should
    // the thread fail to start.
    auto task = std::make_shared<Task>(Task{std::move(name), std::move(body)});
    auto self = workers_.emplace(workers_.end());
    try {
        self->thread = std::jthread([this, self, task] { work(self, std::move(*task)); });
    } catch (const std::system_error&) {
        workers_.erase(self);
        lock.unlock();
        task->body();
        return;
    }
    ++unfinished_;
}

void TaskRunner::work(std::list<Worker>::iterator self, Task task) {
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        {
            platform::ThreadNameScope scope(task.name);
            task.body();
        }
        task = Task{};  // what the body holds ends before the task counts as ended
        lock.lock();
        if (--unfinished_ == 0)
            all_done_.notify_all();
        if (ending_ || waiting_ >= max_waiting)
            break;
        ++waiting_;
        // A task handed over as the wait times out is still taken.
        task_ready_.wait_for(lock, linger, [&] { return ending_ || !queued_.empty(); });
        --waiting_;
        if (queued_.empty())
            break;
        task = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
    }
    // Under the lock: whoever reaps this thread joins it only once it is ended.
    self->ended = true;
}

void TaskRunner::wait_all() {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return unfinished_ == 0; });
}

std::size_t TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    return unfinished_;
}

}  // namespace velnara::commands
