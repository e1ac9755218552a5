#include "platform/stack_thread.hpp"

#include <pthread.h>

#include <exception>

namespace velnara::platform {
namespace {

struct Job {
    const std::function<void()>* work;
    std::exception_ptr thrown;
};

// No exception may leave a thread's start routine.
void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    try {
        (*job->work)();
    } catch (...) {
        job->thrown = std::current_exception();
    }
    return nullptr;
}

class ThreadAttributes {
  public:
    ThreadAttributes() : made_(pthread_attr_init(&attributes_) == 0) {}
    ~ThreadAttributes() {
        if (made_)
            pthread_attr_destroy(&attributes_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    bool made() const { return made_; }
    pthread_attr_t* get() { return &attributes_; }

  private:
    pthread_attr_t attributes_{};
    bool made_;
};

}  // namespace

std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes,
                                                              const std::function<void()>& work) {
    ThreadAttributes attributes;
    if (!attributes.made())
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (int error = pthread_attr_setstacksize(attributes.get(), stack_bytes); error != 0)
        return std::unexpected(std::error_code(error, std::generic_category()));
    Job job{&work, nullptr};
    pthread_t thread{};
    if (int error = pthread_create(&thread, attributes.get(), &run_job, &job); error != 0)
        return std::unexpected(std::error_code(error, std::generic_category()));
    pthread_join(thread, nullptr);
    if (job.thrown)
        std::rethrow_exception(job.thrown);
    return {};
}

}  // namespace velnara::platform
