#pragma once
// One line on standard error for a failure the program otherwise passes over
// without a word (a toolbar that could not be placed, an event that could not
// be delivered, a tray label left stale):
//   velnara: <operation> failed: <kind>
// Both texts are the program's own fixed words and error kinds: callers never
// pass a secret, a selected text or an answer. A failure that repeats in a
// loop (the selection monitor checks every 600 ms) writes at most one line
// per operation and kind a second.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velnara::platform {

class FailureLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FailureLog(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

    // The line to write for this failure at `now`, or nothing when the same
    // operation and kind already had one less than the interval ago.
    std::optional<std::string> line(std::string_view operation, std::string_view kind,
                                    Clock::time_point now);

  private:
    const Clock::duration interval_;
    std::mutex lock_;  // guards last_
    // When each operation and kind last had a line; the keys are fixed texts, so it stays small.
    std::map<std::string, Clock::time_point, std::less<>> last_;
};

// Writes the failure's line to standard error, through the process's one FailureLog.
void report_failure(std::string_view operation, std::string_view kind);

}  // namespace velnara::platform
