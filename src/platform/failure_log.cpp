#include "platform/failure_log.hpp"

#include <unistd.h>

namespace velnara::platform {

std::optional<std::string> FailureLog::line(std::string_view operation, std::string_view kind,
                                            Clock::time_point now) {
    std::string key(operation);
    key += '\n';
    key += kind;
    {
        std::lock_guard hold(lock_);
        auto it = last_.find(key);
        if (it != last_.end() && now - it->second < interval_)
            return std::nullopt;
        last_.insert_or_assign(std::move(key), now);
    }
    std::string text = "velnara: ";
    text += operation;
    text += " failed: ";
    text += kind;
    text += '\n';
    return text;
}

void report_failure(std::string_view operation, std::string_view kind) {
    static FailureLog log;
    auto text = log.line(operation, kind, FailureLog::Clock::now());
    if (!text)
        return;
    // One write, so lines from different threads never interleave; a
    // standard error that cannot take it has nowhere else to report to.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text->data(), text->size());
}

}  // namespace velnara::platform
