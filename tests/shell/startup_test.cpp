// Start-up on the headless host: the directories, the stores, the managed
// state, the shortcut, the tray and the selection monitor, with real files
// in a fresh directory and the simulated desktop; then the program driven as
// a user would (shortcut, tray, saving settings).

#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "capture/desktop/sim/sim_mouse_hook.hpp"
#include "commands/dispatch.hpp"
#include "json/parser.hpp"
#include "shell/capture_host.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray.hpp"
#include "shell_fixture.hpp"

namespace velnara::shell {
namespace {

namespace fs = std::filesystem;
using StringList = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

// Fixture around one headless host. A test first adjusts env, settings_path or the host, then
// calls set_up(), which turns the fixture into SetupOptions and runs setup_app on the host's loop;
// afterwards it acts through call(), the tray or simulated keys and reads back what the host
// recorded. Changes to env made after options() has been called have no effect on that set of
// options.
class Startup : public ::testing::Test {
  protected:
    Startup() { host.set_shortcut_identity(test::shortcut_identity); }
    // The body runs before any member is destroyed, so command tasks and the monitor end while the
    // host, the desktop and the directory still exist. It also runs after tests whose setup failed
    // or that stopped the monitor themselves, so both calls have to cope with a host that has no
    // running monitor.
    ~Startup() override {
        commands::wait_for_command_tasks(host);
        stop_selection_monitor(host);
    }

    SetupOptions options() {
        SetupOptions o;
        // The lambda holds its own copy of env, so the options stay valid and unchanged if the
        // test edits the map later. Looking up a string_view without building a string works
        // because Env compares with std::less<>.
        o.getenv = [env = env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        };
        // Every call hands out the same store, so whatever asks for credentials shares one set of
        // them.
        o.make_credentials = [store = credentials] { return store; };
        o.desktop = desktop->desktop();
        return o;
    }

    std::expected<void, SetupError> set_up() { return set_up_with(options()); }
    // The result is written through a reference into this frame, so this relies on run_on_loop
    // returning only once the closure has finished.
    std::expected<void, SetupError> set_up_with(const SetupOptions& o) {
        std::expected<void, SetupError> result;
        host.run_on_loop([&] { result = setup_app(host, o); });
        return result;
    }

    // A missing id gives a text that no entry uses, so a wrong id shows up as a readable mismatch
    // rather than a crash.
    std::string tray_label(std::string_view id) const {
        for (const auto& item : host.tray_items()) {
            if (item.id == id)
                return item.label;
        }
        return "<missing>";
    }

    // Arguments that do not parse fail the test but still send an empty object, so the call goes
    // ahead and a reply can be looked at. get() blocks until the command has answered.
    host::CallResult call(std::string name, std::string_view args = "{}") {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed.has_value()) << args;
        return host.call(std::move(name), parsed ? *parsed : json::Value::object()).get();
    }

    // save_settings with the stored document, the shortcut and automatic
    // capture replaced.
    host::CallResult save_with(std::string_view shortcut, bool automatic_capture = false) {
        // Starting from the current reply keeps all other fields as stored; only the two pieces of
        // text below are exchanged before the document is sent back.
        const auto current = call("get_settings");
        EXPECT_TRUE(current.ok) << current.text;
        std::string text = current.text;
        auto replace = [&](std::string_view from, std::string_view to) {
            const auto at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos)
                text.replace(at, from.size(), to);
        };
        // The key with its colon and opening quote is 12 characters long, so the search for the
        // closing quote starts at the first character of the value. With "Ctrl+Alt+Z" (10
        // characters) end is start + 22 and the replaced piece is 23 characters, both outer quotes
        // included. A value containing an escaped quote would be cut short.
        const auto start = text.find(R"("shortcut":")");
        const auto end = text.find('"', start + 12);
        replace(text.substr(start, end + 1 - start),
                std::string(R"("shortcut":")") + std::string(shortcut) + "\"");
        // The text searched for is the switched-off flag, so this helper works only while
        // automatic capture is stored as off. After a save with true, a second save_with in the
        // same test would fail here.
        replace(R"("automaticCapture":false)",
                automatic_capture ? R"("automaticCapture":true)" : R"("automaticCapture":false)");
        return call("save_settings", R"({"settings":)" + text + "}");
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : host.events())
            names.push_back(e.name);
        return names;
    }

    // The shortcut threads are joined before the loop is drained, so work they hand to the loop is
    // already queued when wait_idle looks. The other way round, a test could read the events too
    // early.
    void press_and_release(std::string_view text) {
        host.press_shortcut(text);
        host.release_shortcut(text);
        host.join_shortcut_threads();
        host.wait_idle();
    }

    // Declared first because env and settings_path are built from it, and destroyed last, after
    // the host that has files open in it.
    test::TempDir dir;
    // HOME lies in the temporary directory too, so a fallback to the default location also stays
    // away from the real user's files.
    Env env{{"HOME", (dir / "home").string()},
            {"VELNARA_CONFIG_DIR", (dir / "config").string()},
            {"VELNARA_DATA_DIR", (dir / "data").string()}};
    // Computed once from the default layout. A test that moves VELNARA_CONFIG_DIR has to set this
    // as well, or it looks at the wrong file.
    fs::path settings_path = dir / "config" / "settings.json";
    std::shared_ptr<credentials::MemoryCredentialStore> credentials =
        std::make_shared<credentials::MemoryCredentialStore>();
    std::shared_ptr<desktop::sim::SimDesktop> desktop = test::make_notes_desktop();
    host::HeadlessHost host;  // last: goes first
};

TEST_F(Startup, SetsUpEverythingAndShowsOnlyTheTray) {
    // None of the three levels exists yet, so setup has to create the whole chain before it can
    // open the database in it.
    env["VELNARA_DATA_DIR"] = (dir / "data" / "not" / "yet").string();
    auto result = set_up();
    ASSERT_TRUE(result.has_value()) << result.error().message;

    auto state = host.state().get<commands::AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->settings.path(), settings_path);
    EXPECT_NE(host.state().get<capture::SelectionRuntime>(), nullptr);
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+Z");
    EXPECT_NE(host.state().get<TrayEntries>(), nullptr);
    ASSERT_NE(host.state().get<SelectionMonitorSlot>(), nullptr);
    EXPECT_TRUE(host.state().get<SelectionMonitorSlot>()->running());

    EXPECT_TRUE(fs::is_regular_file(dir / "data" / "not" / "yet" / "history.sqlite3"));
    // No settings file existed before, so finding the shortcut here shows that the first start
    // writes the one it registered.
    EXPECT_EQ(test::load_stored_settings(settings_path).capture.shortcut, "Ctrl+Alt+Z");
    EXPECT_TRUE(host.tray_created());
    EXPECT_EQ(tray_label("capture"), "捕获当前选区  Ctrl+Alt+Z");
    // The toggle's label names what a click would do, not the present state: this text offers to
    // resume automatic capture, so it is off. The text starting with 暂停 offers to pause it, so it
    // is on.
    EXPECT_EQ(tray_label("toggle-automatic-capture"), "恢复自动捕获");
    // Both windows exist from the start but stay hidden until a capture or a navigation shows
    // them.
    EXPECT_FALSE(host.window("toolbar")->visible);
    EXPECT_FALSE(host.window("chat")->visible);

    // The pages' commands are served.
    const auto reply = call("list_history");
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "[]");
}

TEST_F(Startup, PrivateFilesAreForTheUserAloneAfterTheFirstStartAndAfterSaves) {
    // One extra level in each path means that the parents setup creates on the way are checked as
    // well, not just the last directory.
    env["VELNARA_CONFIG_DIR"] = (dir / "config" / "nested").string();
    env["VELNARA_DATA_DIR"] = (dir / "data" / "nested").string();
    settings_path = dir / "config" / "nested" / "settings.json";
    ASSERT_TRUE(set_up().has_value());
    // Masking leaves only the permission bits, so the value compares directly with an octal mode
    // such as 0600.
    auto mode = [](const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
    };
    const std::vector<std::pair<fs::path, unsigned>> expected = {
        {dir / "config", 0700}, {dir / "config" / "nested", 0700},
        {dir / "data", 0700},   {dir / "data" / "nested", 0700},
        {settings_path, 0600},  {dir / "data" / "nested" / "history.sqlite3", 0600},
    };
    for (const auto& [path, m] : expected)
        EXPECT_EQ(mode(path), m) << path << " after the first start";

    // The modes are checked again after writing, because a save that puts a new file in place of
    // the old one could bring the default mode with it. This call rewrites the settings file, and
    // the session below writes to the history database.
    EXPECT_TRUE(save_with("Ctrl+Alt+X").ok);
    const auto stored = call(
        "upsert_session", R"({"session":{"id":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d",)"
                          R"("title":"t","modelProfileId":"0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b",)"
                          R"("messages":[],"isPrivate":false,"createdAtMs":1,"updatedAtMs":2}})");
    EXPECT_TRUE(stored.ok) << stored.text;
    for (const auto& [path, m] : expected)
        EXPECT_EQ(mode(path), m) << path << " after saves";
}

TEST_F(Startup, OverridesThatAreNotAbsoluteAreIgnored) {
    struct Case {
        const char* name;
        Env env;
        fs::path settings;
        fs::path history;
    };
    const fs::path home = dir / "home";
    // Without a usable override both files share one directory under the home directory, so each
    // case expects the settings and the history side by side.
    const fs::path fallback = home / ".config" / "com.velnara.desktop";
    // A drive letter or a double backslash does not make a path absolute on this platform, so the
    // second case ends up where the first does. The third sets no override at all: XDG_CONFIG_HOME
    // moves the history along with the settings.
    const Case cases[] = {
        {"relative",
         {{"VELNARA_CONFIG_DIR", "velnara"}, {"VELNARA_DATA_DIR", "data"}},
         fallback / "settings.json",
         fallback / "history.sqlite3"},
        {"Windows-style",
         {{"VELNARA_CONFIG_DIR", "C:\\velnara"}, {"VELNARA_DATA_DIR", "\\\\server\\share"}},
         fallback / "settings.json",
         fallback / "history.sqlite3"},
        {"XDG_CONFIG_HOME",
         {{"XDG_CONFIG_HOME", (dir / "xdg").string()}},
         dir / "xdg" / "com.velnara.desktop" / "settings.json",
         dir / "xdg" / "com.velnara.desktop" / "history.sqlite3"},
    };
    for (const Case& c : cases) {
        // Managed state belongs to the host, so each case needs its own; the fixture's host is
        // never set up in this test.
        host::HeadlessHost fresh;
        Env e = c.env;
        e.emplace("HOME", home.string());
        SetupOptions o = options();
        // Replaces the lookup from options(), which would still return the fixture's absolute
        // overrides.
        o.getenv = [e](std::string_view name) -> std::optional<std::string> {
            auto it = e.find(name);
            if (it == e.end())
                return std::nullopt;
            return it->second;
        };
        std::expected<void, SetupError> result;
        fresh.run_on_loop([&] { result = setup_app(fresh, o); });
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(fresh.state().get<commands::AppState>()->settings.path(), c.settings) << c.name;
        EXPECT_TRUE(fs::exists(c.settings)) << c.name;  // written back at start-up
        EXPECT_TRUE(fs::exists(c.history)) << c.name;
        // The monitor has to stop before its host goes out of scope at the end of this round.
        stop_selection_monitor(fresh);
        // The first two cases expect the same paths, so files left by one would let the existence
        // checks of the next pass without anything being written.
        fs::remove_all(home);
    }
}

// The default directory is worked out even when both overrides are absolute, so a missing HOME
// ends setup early: no state is managed and the data directory is not created.
TEST_F(Startup, FailsWithoutADefaultDirectoryEvenWhenBothOverridesCount) {
    env.erase("HOME");
    auto result = set_up();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(host.state().get<commands::AppState>(), nullptr);
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(Startup, FailsWhenTheHistoryDatabaseIsUnavailable) {
    // The data directory cannot be made: a file stands in its way.
    test::write_file(dir / "blocker", "x");
    // A directory cannot be created below a regular file, so this fails whatever rights the test
    // runs with.
    env["VELNARA_DATA_DIR"] = (dir / "blocker" / "data").string();
    auto result = set_up();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "history database is unavailable");

    // A history file that is not a database.
    fs::create_directories(dir / "data");
    // Long enough to hold a database header, but filled with bytes that are not one, so the
    // failure comes from the content and not from an empty file, which SQLite would accept as a
    // new database.
    test::write_file(dir / "data" / "history.sqlite3", std::string(4096, 'x'));
    env["VELNARA_DATA_DIR"] = (dir / "data").string();
    result = set_up();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "history database is unavailable");
    // The history is opened before the tray is made, so neither failure leaves an icon behind.
    EXPECT_FALSE(host.tray_created());
}

TEST_F(Startup, FailsWhenTheTrayCannotBeMade) {
    host.fail("create_tray", "no status notifier");
    auto result = set_up();
    ASSERT_FALSE(result.has_value());
    // The host's own message is passed on unchanged as the setup error.
    EXPECT_EQ(result.error().message, "no status notifier");
}

TEST_F(Startup, FailsWithoutACaptureRuntime) {
    SetupOptions o = options();
    // With an empty set of desktop parts there is nothing to capture with, and setup reports that
    // instead of starting without capture.
    o.desktop = {};
    auto result = set_up_with(o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "failed to create the accessibility worker");
}

TEST_F(Startup, UnreadableSettingsStartWithTheDefaultShortcutAndAreLeftAlone) {
    fs::create_directories(dir / "config");
    test::write_file(settings_path, "{not json");
    // Taking the default forces the fallback to the next candidate. A fallback is normally a
    // reason to write the settings, so this also shows that an unreadable file is not overwritten
    // even then.
    host.take_shortcut_elsewhere("Ctrl+Alt+Z");
    ASSERT_TRUE(set_up().has_value());
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+X");
    EXPECT_EQ(test::read_file(settings_path), "{not json");
    EXPECT_EQ(tray_label("capture"), "捕获当前选区  Ctrl+Alt+X");
    EXPECT_EQ(tray_label("toggle-automatic-capture"), "恢复自动捕获");
}

TEST_F(Startup, NoShortcutAtAll) {
    // These are the candidates start-up tries. With all of them held elsewhere setup still
    // succeeds, but it has no shortcut to record, so no settings file is written, and the capture
    // label loses its two blanks and the key text.
    for (const char* text : {"Ctrl+Alt+Z", "Ctrl+Alt+X", "Ctrl+Shift+Space"})
        host.take_shortcut_elsewhere(text);
    ASSERT_TRUE(set_up().has_value());
    EXPECT_EQ(current_shortcut(host), std::nullopt);
    EXPECT_FALSE(fs::exists(settings_path));
    EXPECT_EQ(tray_label("capture"), "捕获当前选区");
    // The tray still captures.
    host.click_tray_item("capture");
    host.wait_idle();
    EXPECT_EQ(event_names(), StringList{"selection://captured"});
}

TEST_F(Startup, TheShortcutCapturesOncePerPress) {
    ASSERT_TRUE(set_up().has_value());
    // Three presses with no release between them are what a held key produces by repeating; only
    // the first may capture.
    host.press_shortcut("Ctrl+Alt+Z");
    host.press_shortcut("Ctrl+Alt+Z");
    host.press_shortcut("Ctrl+Alt+Z");
    host.release_shortcut("Ctrl+Alt+Z");
    host.join_shortcut_threads();
    host.wait_idle();
    ASSERT_EQ(event_names(), StringList{"selection://captured"});
    EXPECT_NE(host.events()[0].payload.find(R"("selection":"hello")"), std::string::npos);
    EXPECT_TRUE(host.window("toolbar")->visible);
    EXPECT_EQ(host.window("toolbar")->position, (host::Point{10, 440}));
    // The toolbar appears without taking the focus.
    EXPECT_FALSE(host.window("toolbar")->focused);

    // A denied application: nothing at all.
    ASSERT_TRUE(call("exclude_application", R"({"executable":"notes"})").ok);
    // Hidden first, because the toolbar is still showing from the capture above and the check
    // below would otherwise prove nothing.
    ASSERT_TRUE(call("hide_toolbar").ok);
    press_and_release("Ctrl+Alt+Z");
    // The host keeps all events, so this is still the single one from the first half.
    EXPECT_EQ(event_names(), StringList{"selection://captured"});
    EXPECT_FALSE(host.window("toolbar")->visible);
    EXPECT_FALSE(host.window("chat")->visible);
}

TEST_F(Startup, SavingSettingsChangesTheShortcutAndTheTray) {
    ASSERT_TRUE(set_up().has_value());

    // Shift alone is no global shortcut.
    EXPECT_FALSE(save_with("Shift+K").ok);
    // The same keys in another order: nothing registered anew.
    auto saved = save_with("Alt+Ctrl+Z");
    ASSERT_TRUE(saved.ok) << saved.text;
    // The registration keeps its first spelling, while the current shortcut and the tray label
    // take the text the user saved.
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+Z"});
    EXPECT_EQ(current_shortcut(host), "Alt+Ctrl+Z");
    EXPECT_EQ(tray_label("capture"), "捕获当前选区  Alt+Ctrl+Z");
    // A key another program holds: the old one stays.
    host.take_shortcut_elsewhere("Ctrl+Shift+K");
    // Registering fails, so the save as a whole is refused and the spelling saved before stays
    // current.
    EXPECT_FALSE(save_with("Ctrl+Shift+K").ok);
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+Z"});
    EXPECT_EQ(current_shortcut(host), "Alt+Ctrl+Z");
    // A new key, and automatic capture switched on: the toggle follows.
    saved = save_with("Ctrl+Alt+J", true);
    ASSERT_TRUE(saved.ok) << saved.text;
    // A list of exactly one shows that the old key was released and not merely joined by the new
    // one.
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+J"});
    EXPECT_EQ(tray_label("capture"), "捕获当前选区  Ctrl+Alt+J");
    EXPECT_EQ(tray_label("toggle-automatic-capture"), "暂停自动捕获");
    press_and_release("Ctrl+Alt+J");
    // Only the last name is checked: automatic capture is on by now, so the monitor may add
    // captures of its own.
    EXPECT_EQ(event_names().back(), "selection://captured");
}

// What the host draws for the pages itself (a select field's option list)
// follows the stored theme at start-up and after each save; the system theme
// leaves it to the session.
TEST_F(Startup, TheHostsOwnDrawingFollowsTheTheme) {
    fs::create_directories(dir / "config");
    // The file is written before setup, so the first check covers the start-up path and the loop
    // below covers saving.
    domain::AppSettings stored_settings;
    stored_settings.theme = domain::Theme::Dark;
    test::write_file(settings_path, domain::serialize_settings_reply(stored_settings));
    ASSERT_TRUE(set_up().has_value());
    EXPECT_EQ(host.native_theme(), host::NativeTheme::Dark);

    // The order makes every save a real change: dark to light, to system, and back to dark.
    const std::pair<std::string_view, host::NativeTheme> saves[] = {
        {"light", host::NativeTheme::Light},
        {"system", host::NativeTheme::Session},
        {"dark", host::NativeTheme::Dark},
    };
    // The theme currently in the settings document, needed to find the text to replace; it moves
    // on after each save.
    std::string_view stored = "dark";
    for (const auto& [theme, drawn] : saves) {
        auto current = call("get_settings");
        ASSERT_TRUE(current.ok) << current.text;
        const std::string from = std::string(R"("theme":")") + std::string(stored) + "\"";
        const auto at = current.text.find(from);
        ASSERT_NE(at, std::string::npos) << current.text;
        current.text.replace(at, from.size(),
                             std::string(R"("theme":")") + std::string(theme) + "\"");
        auto saved = call("save_settings", R"({"settings":)" + current.text + "}");
        ASSERT_TRUE(saved.ok) << saved.text;
        EXPECT_EQ(host.native_theme(), drawn) << theme;
        stored = theme;
    }
}

TEST_F(Startup, AFailedSaveRestoresTheShortcutThatWasRegistered) {
    // The configuration directory is a link to nowhere: the settings read as
    // the defaults ("Ctrl+Alt+Z"), and no write succeeds. Start-up fell back
    // to "Ctrl+Alt+X", which the file could not record.
    fs::create_directory_symlink(dir / "nowhere", dir / "config");
    host.take_shortcut_elsewhere("Ctrl+Alt+Z");
    ASSERT_TRUE(set_up().has_value());
    ASSERT_EQ(current_shortcut(host), "Ctrl+Alt+X");

    EXPECT_FALSE(save_with("Ctrl+Shift+K").ok);
    // What comes back is the key that was registered, Ctrl+Alt+X, not the Ctrl+Alt+Z that the
    // settings still name. Restoring from the settings would ask for a key held elsewhere and
    // leave the program with none.
    EXPECT_EQ(host.registered_shortcuts(), StringList{"Ctrl+Alt+X"});
    EXPECT_EQ(current_shortcut(host), "Ctrl+Alt+X");
    EXPECT_EQ(tray_label("capture"), "捕获当前选区  Ctrl+Alt+X");
    press_and_release("Ctrl+Alt+X");
    EXPECT_EQ(event_names(), StringList{"selection://captured"});
}

// With automatic capture off the monitor sleeps until a gesture comes;
// switching it on from the tray or the settings page wakes it, so the
// selection is shown without a gesture.
class SleepingMonitor : public Startup, public ::testing::WithParamInterface<bool> {};

TEST_P(SleepingMonitor, SwitchingAutomaticCaptureOnWakesIt) {
    const bool from_tray = GetParam();
    // The hook shares the simulated desktop's clock, so its gestures and the desktop's times are
    // on one scale.
    auto mouse = std::make_shared<desktop::sim::SimMouseHook>(desktop->desktop().clock);
    SetupOptions o = options();
    o.desktop.mouse_hook = mouse;
    ASSERT_TRUE(set_up_with(o).has_value());
    // An installed hook shows that the monitor's thread is up; the quiet period below would mean
    // little before that.
    ASSERT_TRUE(mouse->wait_installed(std::chrono::seconds(20)));
    // More than two of the monitor's 600 ms looks, so a monitor that ignored the setting would
    // have captured by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(host.events().empty());

    // The two ways to switch the setting on. The save keeps the shortcut as it is, so only the
    // flag changes.
    if (from_tray)
        host.run_on_loop([&] { toggle_automatic_capture(host); });
    else
        ASSERT_TRUE(save_with("Ctrl+Alt+Z", true).ok);
    // Polling ends at the first event; the long limit matters only when none comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.events().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopped before the loop is drained, so no further capture is queued while waiting.
    stop_selection_monitor(host);
    host.wait_idle();
    ASSERT_FALSE(host.events().empty());
    EXPECT_EQ(host.events()[0].name, "selection://captured");
}

// Bool() runs the test twice, with false for the settings page and true for the tray.
INSTANTIATE_TEST_SUITE_P(FromTheTrayAndTheSettingsPage, SleepingMonitor, ::testing::Bool());

TEST_F(Startup, TheSelectionMonitorRunsWhenAutomaticCaptureIsOn) {
    fs::create_directories(dir / "config");
    // The flag has to be in the file before setup, since this test is about the monitor finding it
    // on from the beginning.
    test::write_file(
        settings_path,
        R"({"version": 2, "capture": {"shortcut": "Ctrl+Alt+Z", "automaticCapture": true,
        "clipboardFallback": false, "privateMode": false, "maxSelectionCharacters": 18000}})");
    ASSERT_TRUE(set_up().has_value());
    EXPECT_EQ(tray_label("toggle-automatic-capture"), "暂停自动捕获");
    // It looks on its own every 600 ms; allow a slow machine plenty of cycles.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_selection_monitor(host);
    host.wait_idle();
    ASSERT_FALSE(host.events().empty());
    EXPECT_EQ(host.events()[0].name, "selection://captured");
    EXPECT_TRUE(host.window("toolbar")->visible);
}

TEST_F(Startup, RunAppRunsUntilQuitAndAFailedSetupEndsIt) {
    // The callable stands in for the host's main loop: run_app does the setup, calls it, and its
    // return value becomes the result. The -1 marks a host that ended without an exit code, so it
    // cannot pass for a clean 0.
    int code = run_app(host, options(), [&] {
        host.wait_idle();  // setup has run
        EXPECT_NE(host.state().get<commands::AppState>(), nullptr);
        host.click_tray_item("quit");
        host.wait_for_end();
        return host.exit_code().value_or(-1);
    });
    EXPECT_EQ(code, 0);
    // The test never stopped the monitor, so run_app must have done so before returning.
    EXPECT_FALSE(host.state().get<SelectionMonitorSlot>()->running());

    host::HeadlessHost failing;
    // Affects only the options() call below, since the first run had its own copy of env.
    env.erase("HOME");
    // Nothing clicks quit here. wait_for_end returns because the failed setup itself ends the host
    // with code 1.
    code = run_app(failing, options(), [&] {
        failing.wait_for_end();
        return failing.exit_code().value_or(-1);
    });
    EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace velnara::shell
