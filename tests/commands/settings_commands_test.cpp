// save_settings with its shortcut registration, rollback and tray labels,
// and the input rules of exclude_application, through the host.

#include <gtest/gtest.h>

#include "command_host.hpp"
#include "json/writer.hpp"
#include "shell/shortcut.hpp"

namespace velnara::test {
namespace {

std::string tray_label(const host::HeadlessHost& host, std::string_view id) {
    for (const auto& item : host.tray_items()) {
        if (item.id == id)
            return item.label;
    }
    return "<none>";
}

// The save_settings argument: the stored document with one change.
host::CallResult save(CommandHost& app, const std::function<void(domain::AppSettings&)>& change) {
    // Reading the stored document anew lets consecutive saves build on each other: in the first
    // test the second save still carries the automatic_capture = true written by the first.
    domain::AppSettings settings = app.stored_settings();
    change(settings);
    auto args = json::Value::object();
    args.add("settings", json::to_value(settings));
    return app.host.call("save_settings", std::move(args)).get();
}

constexpr std::string_view shortcut_unavailable =
    R"({"code":"invalidInput","message":"该快捷键不可用，可能已被其他应用占用。"})";

TEST(SaveSettings, RegistersAChangedShortcutAndRelabelsTheTray) {
    CommandHost app;
    // The starting point the rest of the test depends on: the default shortcut is registered and
    // automatic capture is off.
    ASSERT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+Z"});
    ASSERT_EQ(tray_label(app.host, "toggle-automatic-capture"), "恢复自动捕获");

    // Ctrl with Shift passes where Shift alone is refused.
    auto r = save(app, [](auto& s) {
        s.capture.shortcut = "Ctrl+Shift+A";
        s.capture.automatic_capture = true;
    });
    ASSERT_TRUE(r.ok) << r.text;
    // Comparing the whole list also shows that Ctrl+Alt+Z was released, not just that the new
    // shortcut was added.
    EXPECT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Shift+A"});
    EXPECT_EQ(tray_label(app.host, "capture"), "捕获当前选区  Ctrl+Shift+A");
    // The item names what choosing it would do, so switching automatic capture on turns its label
    // from "resume" (恢复) into "pause" (暂停).
    EXPECT_EQ(tray_label(app.host, "toggle-automatic-capture"), "暂停自动捕获");
    EXPECT_EQ(app.stored_settings().capture.shortcut, "Ctrl+Shift+A");

    // The same keys with a blank added: a changed text, but nothing is
    // registered again; the stored and shown text carry the blank.
    r = save(app, [](auto& s) { s.capture.shortcut = "ctrl+shift+a "; });
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Shift+A"});
    // Two separate records are compared here: the host still lists "Ctrl+Shift+A", while the
    // runtime holds the text exactly as saved, lower case and trailing blank included. The tray
    // label follows the runtime's text.
    EXPECT_EQ(app.host.state().get<shell::ShortcutRuntime>()->registered(), "ctrl+shift+a ");
    EXPECT_EQ(tray_label(app.host, "capture"), "捕获当前选区  ctrl+shift+a ");
    EXPECT_EQ(app.stored_settings().capture.shortcut, "ctrl+shift+a ");
}

TEST(SaveSettings, AShortcutHeldElsewhereChangesNothing) {
    CommandHost app;
    app.host.take_shortcut_elsewhere("Ctrl+Alt+Q");
    auto r = save(app, [](auto& s) {
        s.capture.shortcut = "Ctrl+Alt+Q";
        // An unrelated change sent along with the refused shortcut, to show below that the refusal
        // drops the whole document and not just the shortcut.
        s.theme = domain::Theme::Dark;
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, shortcut_unavailable);
    EXPECT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+Z"});
    EXPECT_EQ(app.stored_settings().capture.shortcut, "Ctrl+Alt+Z");
    EXPECT_EQ(app.stored_settings().theme, domain::Theme::System);
}

TEST(SaveSettings, AFailedWriteRestoresTheShortcutRegisteredBefore) {
    // Start-up found Ctrl+Alt+Z taken and registered Ctrl+Alt+X, but could
    // not write it back: the stored text (the default) and the registered
    // one differ.
    CommandHost app(false);
    // Nothing here creates "nowhere", so the link dangles and a write below "config" fails. The
    // link and the taken shortcut must both be in place before start_up(), which is why the host
    // is built with false and started by hand.
    std::filesystem::create_directory_symlink(app.dir / "nowhere" / "config", app.dir / "config");
    app.host.take_shortcut_elsewhere("Ctrl+Alt+Z");
    app.start_up();
    ASSERT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+X"});

    // Ctrl+Alt+K is free, so the failure comes from the write; the reply's code is
    // settingsUnavailable, not the invalidInput of a taken shortcut.
    auto r = save(app, [](auto& s) { s.capture.shortcut = "Ctrl+Alt+K"; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.text,
        R"({"code":"settingsUnavailable","message":"Settings could not be loaded or saved."})");
    // The shortcut that worked before the call works again, and is the one recorded.
    EXPECT_EQ(app.host.registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+X"});
    // Going back to the stored text would not do: that is Ctrl+Alt+Z, which is still held
    // elsewhere.
    EXPECT_EQ(app.host.state().get<shell::ShortcutRuntime>()->registered(), "Ctrl+Alt+X");
    EXPECT_EQ(tray_label(app.host, "capture"), "捕获当前选区  Ctrl+Alt+X");
}

TEST(SaveSettings, AFailedWriteWithNoShortcutBeforeRegistersNone) {
    CommandHost app(false);
    std::filesystem::create_directory_symlink(app.dir / "nowhere" / "config", app.dir / "config");
    // With these three taken, start-up is left with nothing to register, as the assertion after it
    // confirms.
    for (const char* taken : {"Ctrl+Alt+Z", "Ctrl+Alt+X", "Ctrl+Shift+Space"})
        app.host.take_shortcut_elsewhere(taken);
    app.start_up();
    ASSERT_TRUE(app.host.registered_shortcuts().empty());

    auto r = save(app, [](auto& s) { s.capture.shortcut = "Ctrl+Alt+K"; });
    EXPECT_FALSE(r.ok);
    // Ctrl+Alt+K could be registered, so one left behind by the failed save would show up here.
    EXPECT_TRUE(app.host.registered_shortcuts().empty());
    EXPECT_EQ(app.host.state().get<shell::ShortcutRuntime>()->registered(), std::nullopt);
}

TEST(ExcludeApplication, InputRulesAndMatching) {
    // Each 界 takes three bytes in UTF-8, so this name is 1536 bytes long. That it is accepted, and
    // refused with one more 界, shows that the limit of 512 counts characters, not bytes.
    const std::string cjk_512 = [] {
        std::string s;
        for (int i = 0; i < 512; ++i)
            s += "界";
        return s;
    }();
    const std::string refused = R"({"code":"invalidInput","message":"请选择有效的应用程序。"})";
    struct Case {
        std::optional<std::vector<std::string>> stored;  // none: no settings file
        std::string executable;
        bool ok;
        std::vector<std::string> list;  // the reply when ok
    };
    // Matching goes by the last path component, ignoring case and the .exe ending: "C:\Program
    // Files\Tool.EXE" and "/opt/tool/tool" both match the stored "tool.exe", and the list stays as
    // it was. Inputs with no name left, such as ".exe", "C:\Tools\" or blanks alone, are refused.
    const std::vector<Case> cases = {
        {std::nullopt, "Tool.exe", true, {"Tool.exe"}},
        {std::vector<std::string>{}, "  Tool.exe  ", true, {"Tool.exe"}},
        {std::vector<std::string>{"tool.exe"}, "C:\\Program Files\\Tool.EXE", true, {"tool.exe"}},
        {std::vector<std::string>{"tool.exe"}, "/opt/tool/tool", true, {"tool.exe"}},
        // An entry without a name of its own never matches.
        {std::vector<std::string>{"C:\\dir\\"}, "dir", true, {"C:\\dir\\", "dir"}},
        {std::vector<std::string>{}, cjk_512, true, {cjk_512}},
        {std::vector<std::string>{}, cjk_512 + "界", false, {}},
        // U+0085 is white space at the ends and a control character inside.
        {std::vector<std::string>{}, "\u0085Tool.exe\u0085", true, {"Tool.exe"}},
        {std::vector<std::string>{}, "To\u0085ol.exe", false, {}},
        {std::vector<std::string>{}, "Tool\t.exe", false, {}},
        {std::vector<std::string>{}, "Tool\u007f.exe", false, {}},
        {std::vector<std::string>{}, ".exe", false, {}},
        {std::vector<std::string>{}, "C:\\Tools\\", false, {}},
        {std::vector<std::string>{}, " \u3000 ", false, {}},
    };
    for (const Case& c : cases) {
        CommandHost app;
        // Clears whatever start-up may have stored, so that the case without a list really begins
        // with no file. Removing a file that does not exist is not an error.
        std::filesystem::remove(app.settings_path());
        if (c.stored) {
            domain::AppSettings settings = domain::default_settings();
            settings.capture.application_denylist = *c.stored;
            ASSERT_TRUE(settings::save_settings_file(app.settings_path(), settings));
        }
        // Compared for refused cases, which must leave the file unchanged byte for byte. The case
        // without a file is an accepted one, so its value here goes unused.
        const std::string before = read_file(app.settings_path());

        auto args = json::Value::object();
        args.add("executable", json::Value(c.executable));
        auto r = app.host.call("exclude_application", std::move(args)).get();
        EXPECT_EQ(r.ok, c.ok) << c.executable;
        if (c.ok) {
            EXPECT_EQ(r.text, json::write(c.list)) << c.executable;
            // The reply alone would not prove that the list was saved, so the stored settings are
            // read back too.
            EXPECT_EQ(app.stored_settings().capture.application_denylist, c.list) << c.executable;
        } else {
            EXPECT_EQ(r.text, refused) << c.executable;
            EXPECT_EQ(read_file(app.settings_path()), before) << c.executable;
        }
    }
}

TEST(ExcludeApplication, UnreadableSettingsAreNotReplaced) {
    CommandHost app;
    // Written after start-up, so it is the command itself that meets the unreadable file.
    write_file(app.settings_path(), "{not json");
    auto args = json::Value::object();
    args.add("executable", json::Value("tool.exe"));
    auto r = app.host.call("exclude_application", std::move(args)).get();
    EXPECT_EQ(
        r.text,
        R"({"code":"settingsUnavailable","message":"Settings could not be loaded or saved."})");
    // Falling back to defaults and saving them would wipe out what the user had in the file; the
    // text must survive as it was.
    EXPECT_EQ(read_file(app.settings_path()), "{not json");
}

}  // namespace
}  // namespace velnara::test
