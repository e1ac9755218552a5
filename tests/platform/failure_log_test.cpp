/*
 * Checks how repeated failures are kept from flooding the log: a line is given for an operation
 * and kind only if a second has passed since their last written line. The caller passes the time
 * in, so the table below needs no waiting; the last test goes through report_failure and standard
 * error instead.
 */
#include "platform/failure_log.hpp"

#include <gtest/gtest.h>

namespace velnara::platform {
namespace {

using namespace std::chrono_literals;

// The steps share one log and build on each other, so their order matters. A suppressed attempt
// does not restart the second: the line at 1000ms blocks 1500ms but not 2000ms.
TEST(FailureLogTest, OneLinePerOperationAndKindPerInterval) {
    FailureLog log;
    const FailureLog::Clock::time_point t0{};
    struct Step {
        std::string_view operation, kind;
        FailureLog::Clock::duration at;
        bool written;
    };
    const Step steps[] = {
        {"toolbar placement", "no display", 0ms, true},
        {"toolbar placement", "no display", 999ms, false},      // same kind within the second
        {"toolbar placement", "window not found", 10ms, true},  // another kind
        {"tray update", "no display", 20ms, true},              // another operation
        {"toolbar placement", "no display", 1000ms, true},      // a second after its last line
        {"toolbar placement", "no display", 1500ms, false},     // counted from that line
        {"toolbar placement", "no display", 2000ms, true},
    };
    for (const Step& step : steps) {
        auto line = log.line(step.operation, step.kind, t0 + step.at);
        EXPECT_EQ(line.has_value(), step.written)
            << step.operation << " / " << step.kind << " at " << step.at.count();
    }
}

TEST(FailureLogTest, LineNamesProgramOperationAndKind) {
    FailureLog log;
    EXPECT_EQ(log.line("event delivery", "the event loop has ended", {}),
              "velnara: event delivery failed: the event loop has ended\n");
}

TEST(FailureLogTest, ReportWritesOneLineToStandardError) {
    // The second report follows at once, well within the interval, so it adds nothing.
    testing::internal::CaptureStderr();
    report_failure("tray update", "there is no tray");
    report_failure("tray update", "there is no tray");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velnara: tray update failed: there is no tray\n");
}

}  // namespace
}  // namespace velnara::platform
