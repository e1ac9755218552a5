// The global shortcut: start-up candidates and write-back, replacement with
// rollback, and one capture per press of the keys.

#include "shell/shortcut.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "shell/tray.hpp"
#include "shell_fixture.hpp"

namespace velnara::shell {
namespace {

using StringList = std::vector<std::string>;

// The list is the settings text, or "Ctrl+Alt+Z" when there is none, followed by two fixed
// fallbacks. An entry equal to the one just before it is dropped: "Ctrl+Alt+X" first gives X, X,
// Space, which shrinks to X, Space.
TEST(ShortcutCandidates, SettingsTextFirstAndNeighbouringDuplicatesDropped) {
    struct Case {
        std::optional<std::string> settings;
        StringList expected;
    };
    const Case cases[] = {
        {std::nullopt, {"Ctrl+Alt+Z", "Ctrl+Alt+X", "Ctrl+Shift+Space"}},
        {"Ctrl+Alt+Z", {"Ctrl+Alt+Z", "Ctrl+Alt+X", "Ctrl+Shift+Space"}},
        {"Ctrl+Alt+X", {"Ctrl+Alt+X", "Ctrl+Shift+Space"}},
        // Equal but not neighbours: both tried.
        {"Ctrl+Shift+Space", {"Ctrl+Shift+Space", "Ctrl+Alt+X", "Ctrl+Shift+Space"}},
        // Compared byte for byte, and kept as stored (not trimmed).
        {" ctrl+alt+x", {" ctrl+alt+x", "Ctrl+Alt+X", "Ctrl+Shift+Space"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startup_shortcut_candidates(c.settings), c.expected);
}

// A fresh shell, its state registered, for each start-up case below.
class StartupEnvironment final : public test::ShellFixture {
  public:
    StartupEnvironment() { manage_state(); }
    // The test base class leaves TestBody pure virtual; this empty body lets a table loop create
    // the fixture as an ordinary local object, one for each row.
    void TestBody() override {}

    // Gives the text that was registered, or nullopt when every candidate was refused.
    std::optional<std::string> run() {
        return register_startup_shortcut(host, *state, *shortcut_runtime);
    }

    using ShellFixture::host;
    using ShellFixture::make_settings_unwritable;
    using ShellFixture::settings_path;
    using ShellFixture::shortcut_runtime;
    using ShellFixture::stored_settings;
    using ShellFixture::write_settings_file;
    using ShellFixture::write_unreadable_settings;
};

// Saves default settings with only the shortcut changed. The text is passed on as given, so a row
// can store unusual spacing or case. Call it before run(), which reads the file.
void write_shortcut(StartupEnvironment& env, std::string text) {
    auto settings = domain::default_settings();
    settings.capture.shortcut = std::move(text);
    env.write_settings_file(settings);
}

// Each row arranges a fresh shell, runs the start-up registration once, then checks the returned
// text, the runtime's record, the host's registrations and the settings file against each other.
TEST(StartupShortcut, RegistersTheFirstCandidateAcceptedAndWritesItBack) {
    // What the settings file holds afterwards.
    enum class Stored { TheRegisteredText, Unchanged, Absent };
    struct Case {
        const char* name;
        std::function<void(StartupEnvironment&)> arrange;
        // Expected both as the result of run() and as the only shortcut the host holds; nullopt
        // means none at all.
        std::optional<std::string> registered;
        Stored stored;
    };
    const Case cases[] = {
        {"first start: the default, and the file is created", [](auto&) {}, "Ctrl+Alt+Z",
         Stored::TheRegisteredText},
        {"a taken shortcut falls back and the fallback is written back",
         [](auto& env) {
             env.write_settings_file(domain::default_settings());
             // Makes the host refuse the first candidate, so registration moves on to
             // "Ctrl+Alt+X".
             env.host.take_shortcut_elsewhere("Ctrl+Alt+Z");
         },
         "Ctrl+Alt+X", Stored::TheRegisteredText},
        {"the settings text is registered and written back as stored",
         [](auto& env) { write_shortcut(env, "alt + CTRL + z"); }, "alt + CTRL + z",
         Stored::TheRegisteredText},
        {"a candidate equal to the one before is tried once",
         [](auto& env) {
             write_shortcut(env, "Ctrl+Alt+X");
             // The failure is used up by the first attempt. The candidates are X and Space after
             // the duplicate is dropped; were X tried a second time, it would succeed and the row
             // would see "Ctrl+Alt+X" instead of "Ctrl+Shift+Space".
             env.host.fail("register_shortcut",
                           "held by another program");  // the first attempt only
         },
         "Ctrl+Shift+Space", Stored::TheRegisteredText},
        {"unreadable settings try the default and are never written",
         [](auto& env) { env.write_unreadable_settings(); }, "Ctrl+Alt+Z", Stored::Unchanged},
        {"unreadable settings with the default taken",
         [](auto& env) {
             env.write_unreadable_settings();
             env.host.take_shortcut_elsewhere("Ctrl+Alt+Z");
         },
         "Ctrl+Alt+X", Stored::Unchanged},
        {"all candidates taken: no shortcut, the settings unchanged",
         [](auto& env) {
             // The stored text takes the place of the default, so the candidates are Q, X and
             // Space. "Ctrl+Alt+Z" is left free on purpose of the check: it is not a candidate
             // here, and the result must still be none.
             write_shortcut(env, "Ctrl+Alt+Q");
             for (const char* text : {"Ctrl+Alt+Q", "Ctrl+Alt+X", "Ctrl+Shift+Space"}) {
                 env.host.take_shortcut_elsewhere(text);
             }
         },
         std::nullopt, Stored::Unchanged},
        {"a failed write-back is ignored", [](auto& env) { env.make_settings_unwritable(); },
         "Ctrl+Alt+Z", Stored::Absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupEnvironment env;
        c.arrange(env);
        // Taken after arrange and before run, so that a later difference can only come from the
        // registration itself.
        const bool existed = std::filesystem::exists(env.settings_path);
        const std::string before = existed ? test::read_file(env.settings_path) : std::string();

        EXPECT_EQ(env.run(), c.registered);
        EXPECT_EQ(env.shortcut_runtime->registered(), c.registered);
        // The whole list is compared, so a refused candidate must leave no registration behind.
        EXPECT_EQ(env.host.registered_shortcuts(),
                  c.registered ? StringList{*c.registered} : StringList{});
        switch (c.stored) {
            case Stored::TheRegisteredText:
                // The text is stored exactly as registered: "alt + CTRL + z" is not rewritten into
                // another spelling.
                EXPECT_EQ(env.stored_settings().capture.shortcut, c.registered.value_or(""));
                break;
            case Stored::Unchanged:
                // Without a file beforehand, the comparison below would have nothing to compare
                // with.
                ASSERT_TRUE(existed);
                // Compared as raw bytes, since some of these rows hold a file that cannot be
                // parsed.
                EXPECT_EQ(test::read_file(env.settings_path), before);
                break;
            case Stored::Absent:
                // The configuration directory is a dangling link in this row; exists() follows it
                // and reports false.
                EXPECT_FALSE(std::filesystem::exists(env.settings_path));
                break;
        }
    }
}

class ApplyShortcut : public test::ShellFixture {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so each test can rely on
    // "Ctrl+Alt+Z" being registered. The state must be managed first, because registration uses
    // it.
    void SetUp() override {
        manage_state();
        ASSERT_EQ(register_startup_shortcut(host, *state, *shortcut_runtime), "Ctrl+Alt+Z");
    }
};

// Shortcuts are matched by their keys and not by their text. The host keeps its registration under
// the old spelling, while the recorded text changes to the new one.
TEST_F(ApplyShortcut, TheSameKeysInAnotherOrderRegisterNothing) {
    ASSERT_TRUE(apply_shortcut(host, "alt+ctrl+z").has_value());
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+Z"});
    EXPECT_EQ(current_shortcut(host), "alt+ctrl+z");
}

TEST_F(ApplyShortcut, ANewShortcutReplacesTheOld) {
    ASSERT_TRUE(apply_shortcut(host, "Ctrl+Shift+K").has_value());
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Shift+K"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Shift+K");
}

// Covers two refusals, keys held elsewhere and text that names no valid key. After both, the old
// registration and its record must be intact.
TEST_F(ApplyShortcut, ARefusedShortcutKeepsTheOldOne) {
    host.take_shortcut_elsewhere("Ctrl+Shift+K");
    EXPECT_FALSE(apply_shortcut(host, "Ctrl+Shift+K").has_value());
    EXPECT_FALSE(apply_shortcut(host, "Ctrl+Nonsense").has_value());
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+Z"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+Z");
}

// When the old shortcut cannot be released, the change fails as a whole: the host's message
// reaches the caller, and the new shortcut must not remain registered beside the old one.
TEST_F(ApplyShortcut, AFailedUnregistrationKeepsTheOldOneRecordedAndDropsTheNew) {
    host.fail("unregister_shortcut", "busy");
    EXPECT_EQ(apply_shortcut(host, "Ctrl+Shift+K").error().message, "busy");
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+Z"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+Z");
}

TEST_F(ApplyShortcut, RestoreGoesBackToThePreviouslyRegisteredText) {
    // Start-up fell back from a taken "Ctrl+Alt+Z" to "Ctrl+Alt+X" while the
    // settings kept "Ctrl+Alt+Z": undoing a change must bring back what was
    // registered, not what the file says.
    ASSERT_TRUE(apply_shortcut(host, "Ctrl+Alt+X").has_value());
    // This has to follow the change to "Ctrl+Alt+X", which freed these keys. From here on, an
    // attempt to restore "Ctrl+Alt+Z" would be refused.
    host.take_shortcut_elsewhere("Ctrl+Alt+Z");
    // Read before the next change, which overwrites the record.
    const auto previous = current_shortcut(host);
    ASSERT_TRUE(apply_shortcut(host, "Ctrl+Shift+K").has_value());
    ASSERT_TRUE(restore_shortcut(host, previous).has_value());
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+X"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+X");
}

class ApplyShortcutWithoutStartupShortcut : public test::ShellFixture {
  protected:
    void SetUp() override {
        manage_state();
        // No settings file exists, so these three are the complete candidate list and start-up
        // ends without a shortcut.
        for (const char* text : {"Ctrl+Alt+Z", "Ctrl+Alt+X", "Ctrl+Shift+Space"})
            host.take_shortcut_elsewhere(text);
        ASSERT_EQ(register_startup_shortcut(host, *state, *shortcut_runtime), std::nullopt);
    }
};

// With no earlier shortcut there is nothing to replace, and applying one must still work.
TEST_F(ApplyShortcutWithoutStartupShortcut, RegistersAndStoresAndRestoresToNone) {
    ASSERT_TRUE(apply_shortcut(host, "Ctrl+Shift+K").has_value());
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Shift+K"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Shift+K");

    // Restoring to nullopt unregisters the current shortcut and clears the record, as it was after
    // start-up.
    ASSERT_TRUE(restore_shortcut(host, std::nullopt).has_value());
    EXPECT_TRUE(host.registered_shortcuts().empty());
    EXPECT_EQ(current_shortcut(host), std::nullopt);
}

class ShortcutCapture : public test::ShellFixture {
  protected:
    void SetUp() override {
        manage_state();
        ASSERT_EQ(register_startup_shortcut(host, *state, *shortcut_runtime), "Ctrl+Alt+Z");
    }
};

// Pressing only arms the capture and releasing starts it, so the repeated press adds nothing.
TEST_F(ShortcutCapture, PressAndReleaseCapturesOncePlacesTheToolbarAndEmits) {
    host.press_shortcut("Ctrl+Alt+Z");
    host.press_shortcut("Ctrl+Alt+Z");  // auto-repeat while held
    // Join first, then wait: the capture runs on a release thread, and its results can be checked
    // only when that thread has ended and the loop has finished its work.
    host.join_shortcut_threads();
    host.wait_idle();
    EXPECT_TRUE(host.events().empty()) << "holding the keys starts nothing";

    host.release_shortcut("Ctrl+Alt+Z");
    host.join_shortcut_threads();
    host.wait_idle();
    const auto events = host.events();
    // Fatal, because events[0] is read next.
    ASSERT_EQ(event_names(), StringList{"selection://captured"});
    EXPECT_NE(events[0].payload.find(R"("selection":"hello")"), std::string::npos);
    EXPECT_NE(events[0].payload.find(R"("anchor":{"left":100,"top":500,"right":300,"bottom":520})"),
              std::string::npos);
    const auto toolbar = host.window("toolbar").value();
    EXPECT_TRUE(toolbar.visible);
    // The toolbar sits above the selection: 440 is 60 less than the anchor's top of 500, and y
    // grows downwards.
    EXPECT_EQ(toolbar.position, (host::Point{10, 440}));
    EXPECT_EQ(toolbar.inactive_shows, 1);
}

TEST_F(ShortcutCapture, AReleaseReportedOncePerRepeatedPressStillCapturesOnce) {
    // A facility that watches for the release once per press (auto-repeat
    // included) reports several releases for one press of the keys.
    host::ShortcutHandler handler = make_shortcut_handler(host);
    // Three presses followed by three releases: the first release uses up the press, and the other
    // two find none pending. The handler is called on this thread, so there are no release threads
    // to join.
    for (int i = 0; i < 3; ++i)
        handler(host::ShortcutState::Pressed);
    for (int i = 0; i < 3; ++i)
        handler(host::ShortcutState::Released);
    host.wait_idle();
    EXPECT_EQ(event_names(), StringList{"selection://captured"});

    // A release without a press before it starts nothing; the next press does.
    handler(host::ShortcutState::Released);
    // The stray release before this must not upset the pairing. Events accumulate, so one more
    // capture makes two names in the list.
    handler(host::ShortcutState::Pressed);
    handler(host::ShortcutState::Released);
    host.wait_idle();
    EXPECT_EQ(event_names(), (StringList{"selection://captured", "selection://captured"}));
}

TEST_F(ShortcutCapture, TheCaptureRunsOffTheMainLoopWhichKeepsServing) {
    // The application is slow to answer: the capture waits on the release
    // thread while the loop goes on.
    desktop::sim::FailureRule slow;
    // The rule blocks a single call, for up to three seconds or until release_blocked_calls lets
    // it go.
    slow.call = desktop::sim::Call::GetForegroundWindow;
    slow.times = 1;
    slow.block = std::chrono::seconds(3);
    desktop->fail(slow);
    // The baseline is taken before the press, so that the loop below can tell the capture's call
    // from earlier ones.
    const std::size_t calls_before = desktop->call_count(desktop::sim::Call::GetForegroundWindow);
    host.press_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    // Waits until the capture is inside the blocked call. Otherwise the loop might be tested
    // before the capture had begun, which would prove nothing.
    while (desktop->call_count(desktop::sim::Call::GetForegroundWindow) == calls_before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool served = false;
    // The flag is read straight afterwards, so this relies on the function having run by the time
    // run_on_loop returns.
    host.run_on_loop([&] { served = true; });
    EXPECT_TRUE(served);
    EXPECT_TRUE(host.events().empty());
    // Must come before the join, which would otherwise wait for the block to run out.
    desktop->release_blocked_calls();
    host.join_shortcut_threads();
    host.wait_idle();
    EXPECT_EQ(event_names(), StringList{"selection://captured"});
}

TEST_F(ShortcutCapture, ADeniedApplicationSeesNothing) {
    auto settings = stored_settings();
    settings.capture.application_denylist = {"notes"};
    write_settings_file(settings);
    host.press_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    host.join_shortcut_threads();
    host.wait_idle();
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(host.window("toolbar")->visible);
    EXPECT_FALSE(host.window("chat")->visible);
}

TEST_F(ShortcutCapture, AFailedCaptureBringsTheChatWindowForward) {
    // A selection of two spaces counts as empty, hence the reason "emptySelection" below.
    desktop->set_selection("body", {desktop::sim::RangeSpec{"  ", {}}});
    host.press_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    host.join_shortcut_threads();
    host.wait_idle();
    ASSERT_EQ(event_names(), StringList{"selection://unavailable"});
    EXPECT_NE(host.events()[0].payload.find(R"("reason":"emptySelection")"), std::string::npos)
        << host.events()[0].payload;
    EXPECT_TRUE(host.window("chat")->visible);
    EXPECT_TRUE(host.window("chat")->focused);
    EXPECT_FALSE(host.window("toolbar")->visible);
}

// The old keys are pressed as well and must do nothing; if both shortcuts worked, two events would
// be listed. The lower-case spelling shows that the host matches keys, not text.
TEST_F(ShortcutCapture, TheNewShortcutCapturesAfterAChange) {
    ASSERT_TRUE(apply_shortcut(host, "Ctrl+Shift+K").has_value());
    host.press_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    host.press_shortcut("ctrl+shift+k");
    host.release_shortcut("ctrl+shift+k");
    host.join_shortcut_threads();
    host.wait_idle();
    EXPECT_EQ(event_names(), StringList{"selection://captured"});
}

}  // namespace
}  // namespace velnara::shell
