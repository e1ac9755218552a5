// Protocol errors on our own X11 connections, on a real X server (Xvfb).

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xproto.h>
// clang-format on

#include "platform/x11/x11_errors.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace velnara::platform::x11 {
namespace {

// No client has this window: mapping it is a BadWindow error.
constexpr Window missing_window = 0x7fffff;

std::atomic<int> handled{0};
int count_error(Display*, XErrorEvent*) {
    ++handled;
    return 0;
}

TEST(X11Errors, AnErrorIsReportedForTheRequestsThatCausedIt) {
    DisplayPtr display = open_display();
    ASSERT_TRUE(display);
    Display* d = display.get();

    unsigned long first = next_serial(d);
    XNoOp(d);
    EXPECT_FALSE(sync_errors(d, first));

    first = next_serial(d);
    XMapWindow(d, missing_window);
    const auto failed = sync_errors(d, first);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error_code, BadWindow);
    EXPECT_EQ(failed->request_code, X_MapWindow);
    EXPECT_GE(failed->serial, first);

    // An error of an earlier request is not the later requests' failure.
    XMapWindow(d, missing_window);
    XSync(d, False);
    first = next_serial(d);
    XNoOp(d);
    EXPECT_FALSE(sync_errors(d, first));
}

// Whatever handler the process has (GDK's, say) never sees our errors and
// still sees those of every other connection.
TEST(X11Errors, OurErrorsNeverReachTheProcessHandlerOthersDo) {
    DisplayPtr ours = open_display();
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(ours);
    ASSERT_NE(other, nullptr);
    handled = 0;
    XErrorHandler previous = XSetErrorHandler(count_error);

    const unsigned long first = next_serial(ours.get());
    XMapWindow(ours.get(), missing_window);
    EXPECT_TRUE(sync_errors(ours.get(), first));
    EXPECT_EQ(handled, 0);

    XMapWindow(other, missing_window);
    XSync(other, False);
    EXPECT_EQ(handled, 1);

    XSetErrorHandler(previous);
    XCloseDisplay(other);
}

// Threads on connections of their own each hear of exactly their own
// errors, while the process handler is replaced over and over (as GDK does
// around each of its error traps).
TEST(X11Errors, EachConnectionKeepsItsOwnErrorsWhileTheHandlerChanges) {
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            DisplayPtr display = open_display();
            if (!display) {
                ++wrong;
                return;
            }
            for (int i = 0; i < rounds; ++i) {
                const bool fail = (i + t) % 2 == 0;
                const unsigned long first = next_serial(display.get());
                if (fail)
                    XMapWindow(display.get(), missing_window);
                else
                    XNoOp(display.get());
                if (sync_errors(display.get(), first).has_value() != fail)
                    ++wrong;
            }
        });
    }
    std::thread swapper([&] {
        while (!done) {
            XErrorHandler previous = XSetErrorHandler(count_error);
            std::this_thread::yield();
            XSetErrorHandler(previous);
        }
    });
    for (std::thread& worker : workers)
        worker.join();
    done = true;
    swapper.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace velnara::platform::x11
