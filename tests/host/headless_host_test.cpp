/*
 * Runs HeadlessHost inside the test process, with a fresh host in each test. A command goes in
 * through call or start_call and reaches the handler on the host's loop; the answer comes back
 * through a future and also as a Reply message to the page. Events from emit take the same way to
 * the page and keep their order with the replies. Observers write on the loop, so the tests read
 * what they gathered after wait_idle. Shortcuts, windows, monitors and managed state are driven by
 * direct calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/headless/headless_host.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"

namespace velnara::host {
namespace {

// No handler is set here. The failure text is a JSON string with its quotes, and the name goes in
// untrimmed: the command's trailing space is why two spaces stand before "not".
TEST(HeadlessHost, UnknownCommandIsAnsweredWithTheNotFoundText) {
    HeadlessHost host;
    auto r = host.call("send_chat ", json::Value::object()).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "\"Command send_chat  not found\"");
}

TEST(HeadlessHost, EventsEmittedBeforeAReplyReachThePagesFirst) {
    HeadlessHost host;
    std::thread task;
    host.set_command_handler([&](CommandCall call) {
        // Answer from another thread, as a task would, right after emitting.
        task = std::thread([&host, reply = call.reply] {
            ASSERT_TRUE(host.emit("chat://completed", "{}"));
            reply.resolve("1");
            reply.resolve("2");  // a second answer is ignored
            reply.reject("3");
        });
        return true;
    });
    auto r = host.call("send_chat", json::Value::object()).get();
    // Once the thread is joined, the second resolve and the reject have been made as well, so a
    // log of two messages shows that they added nothing.
    task.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "1");
    host.wait_idle();
    auto log = host.page_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, PageMessage::Kind::Event);
    EXPECT_EQ(log[1].kind, PageMessage::Kind::Reply);
}

TEST(HeadlessHost, CommandsRunOnTheLoopAndArgumentsArriveCanonical) {
    HeadlessHost host;
    std::atomic<bool> on_loop{false};
    host.set_command_handler([&](CommandCall call) {
        on_loop = host.on_main_thread();
        call.reply.resolve(json::to_text(std::get<json::Value>(call.arguments)));
        return true;
    });
    // The parser keeps both b members in text order. The handler gets the keys sorted and the last
    // b alone, so b:1, a:2, b:3 arrives as a:2, b:3.
    auto args = json::parse(R"({"b":1,"a":2,"b":3})");
    auto r = host.call("x", *args).get();
    EXPECT_TRUE(on_loop);
    EXPECT_EQ(r.text, R"({"a":2,"b":3})");
}

TEST(HeadlessHost, StartedCallsAreMatchedToTheirRepliesInThePageLog) {
    HeadlessHost host;
    host.set_command_handler([](CommandCall call) {
        call.reply.resolve(json::to_text(std::get<json::Value>(call.arguments)));
        return true;
    });
    PendingCall first = host.start_call("a", *json::parse(R"({"n":1})"));
    PendingCall second = host.start_call("b", *json::parse(R"({"n":2})"));
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.result.get().text, R"({"n":1})");
    EXPECT_EQ(second.result.get().text, R"({"n":2})");
    for (const PageMessage& m : host.page_log()) {
        // A reply in the log bears its command's name, which tells which of the two ids it must
        // carry.
        EXPECT_EQ(m.call_id, m.name == "a" ? first.id : second.id);
    }
}

TEST(HeadlessHost, WithoutItsLogEveryMessageStillReachesTheObserver) {
    HeadlessHost host(PageLog::Dropped);
    std::vector<std::string> seen;  // written on the loop, read after wait_idle
    host.set_page_observer([&](const PageMessage& m) { seen.push_back(m.name + " " + m.payload); });
    host.set_command_handler([&](CommandCall call) {
        EXPECT_TRUE(host.emit("chat://delta", "{}"));
        call.reply.resolve("1");
        return true;
    });
    EXPECT_EQ(host.call("a", json::Value::object()).get().text, "1");
    host.wait_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"chat://delta {}", "a 1"}));
    EXPECT_TRUE(host.page_log().empty());
    EXPECT_TRUE(host.events().empty());
}

// Events come from another thread in a long run, some with payloads of a
// whole answer's size, with tasks posted among them: every message arrives
// whole and in order, and the observer's `seen` has been told of all earlier
// deliveries whenever a task runs and once the loop is idle.
TEST(HeadlessHost, StreamedEventsKeepTheirOrderAndAreSeenBeforeTasksRun) {
    HeadlessHost host(PageLog::Dropped);
    std::vector<std::string> delivered;  // loop only, read after wait_idle
    // A plain integer will do: the callbacks and the posted tasks run on the loop, and the test
    // reads it after wait_idle.
    std::size_t seen = 0;                // messages passed on through `seen`
    std::vector<std::string> lapses;     // tasks that ran before earlier events were seen
    host.set_page_observer([&](const PageMessage& m) { delivered.push_back(m.payload); },
                           [&] { seen = delivered.size(); });
    const std::string large(10'000, 'x');
    std::vector<std::string> expected;
    std::thread emitter([&] {
        for (int i = 0; i < 3000; ++i) {
            // Six payloads are large, at i = 7, 507 and so on to 2507. The number in each payload
            // makes it unique, so a lost or swapped event shows in the comparison.
            const std::string payload =
                i % 500 == 7 ? large + std::to_string(i) : "{\"n\":" + std::to_string(i) + "}";
            ASSERT_TRUE(host.emit("chat://delta", payload));
            if (i % 250 == 0) {
                host.post([&, i] {
                    if (seen != delivered.size())
                        lapses.push_back("task after event " + std::to_string(i));
                });
            }
        }
    });
    for (int i = 0; i < 3000; ++i)
        expected.push_back(i % 500 == 7 ? large + std::to_string(i)
                                        : "{\"n\":" + std::to_string(i) + "}");
    // Join before waiting: the loop can be idle between two events while the emitter still has
    // more to send.
    emitter.join();
    host.wait_idle();
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(seen, expected.size());
    // front() is evaluated only when the check fails, so it is not called on an empty vector.
    EXPECT_TRUE(lapses.empty()) << lapses.front();
}

TEST(HeadlessHost, ShortcutReleasesOncePerPressEpisode) {
    HeadlessHost host;
    std::atomic<int> presses{0}, releases{0};
    ASSERT_TRUE(host.register_shortcut("Ctrl+Alt+Z", [&](ShortcutState s) {
        (s == ShortcutState::Pressed ? presses : releases)++;
    }));
    host.take_shortcut_elsewhere("Ctrl+Alt+X");
    EXPECT_FALSE(host.register_shortcut("Ctrl+Alt+X", [](ShortcutState) {}));
    EXPECT_FALSE(host.register_shortcut("Ctrl+Alt+Z", [](ShortcutState) {}));
    for (int i = 0; i < 5; ++i)
        host.press_shortcut("Ctrl+Alt+Z");  // auto-repeat
    host.release_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    // The callbacks run on threads of their own, so the counts are final only after this join.
    host.join_shortcut_threads();
    EXPECT_EQ(presses, 5);
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(host.unregister_shortcut("Ctrl+Alt+Z"));
    EXPECT_FALSE(host.unregister_shortcut("Ctrl+Alt+Z"));
}

TEST(HeadlessHost, WindowsMonitorsAndInjectedFailures) {
    HeadlessHost host;
    host.set_monitors({Monitor{{0, 0, 100, 100}, {0, 0, 100, 90}},
                       Monitor{{100, 0, 200, 100}, {100, 0, 200, 100}}});
    // The outer result tells whether the query worked, the inner one whether a monitor is there: x
    // = 150 lies in the second, which starts at 100, and x = 250 lies past both.
    EXPECT_EQ(host.monitor_at({150, 50})->value().bounds.left, 100);
    EXPECT_FALSE(host.monitor_at({250, 50})->has_value());
    // The injected failure is used up by one call: the first move reports "no", the same move then
    // succeeds.
    host.fail("set_window_position", "no");
    EXPECT_EQ(host.set_window_position("toolbar", {1, 2}).error().message, "no");
    EXPECT_TRUE(host.set_window_position("toolbar", {1, 2}));
    EXPECT_EQ(host.window("toolbar")->position, (Point{1, 2}));
    ASSERT_TRUE(host.show_window_inactive("toolbar"));
    EXPECT_TRUE(host.window("toolbar")->visible);
    EXPECT_FALSE(host.window("toolbar")->focused);
    host.close_window("chat");
    EXPECT_FALSE(host.window_exists("chat"));
    EXPECT_FALSE(host.show_window("chat"));
}

TEST(HeadlessHost, ManagedStateByType) {
    HeadlessHost host;
    struct A {
        int v;
    };
    EXPECT_EQ(host.state().get<A>(), nullptr);
    host.state().manage(std::make_shared<A>(A{7}));
    EXPECT_EQ(host.state().get<A>()->v, 7);
}

}  // namespace
}  // namespace velnara::host
