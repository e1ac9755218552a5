// The tray menu: entries and labels, the automatic-capture toggle,
// navigation, capture and quit.

#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include "shell/shortcut.hpp"
#include "shell_fixture.hpp"

namespace velnara::shell {
namespace {

using StringList = std::vector<std::string>;

// Gives the label of the first entry with this id, or a marker text that no entry uses, so a
// missing entry fails as a readable comparison.
std::string label_of(const host::HeadlessHost& host, std::string_view id) {
    for (const auto& item : host.tray_items()) {
        if (item.id == id)
            return item.label;
    }
    return "<missing>";
}

TEST(TrayMenuIds, MapExactly) {
    EXPECT_EQ(map_tray_menu_id("open"), TrayAction::Open);
    EXPECT_EQ(map_tray_menu_id("capture"), TrayAction::Capture);
    EXPECT_EQ(map_tray_menu_id("recent"), TrayAction::Recent);
    EXPECT_EQ(map_tray_menu_id("history"), TrayAction::History);
    EXPECT_EQ(map_tray_menu_id("settings"), TrayAction::Settings);
    EXPECT_EQ(map_tray_menu_id("toggle-automatic-capture"), TrayAction::ToggleAutomaticCapture);
    EXPECT_EQ(map_tray_menu_id("quit"), TrayAction::Quit);
    // Near misses: other case, a trailing blank, nothing at all, a separator and the beginning of
    // a real id. Matching is exact, so each maps to None and a click on it has no effect.
    for (const char* other : {"Quit", "quit ", "", "separator-1", "toggle"}) {
        EXPECT_EQ(map_tray_menu_id(other), TrayAction::None) << other;
    }
}

// Fixture with the managed state in place but no tray yet, so each test can prepare the settings
// file and choose the shortcut before build_tray reads them.
class Tray : public test::ShellFixture {
  protected:
    void SetUp() override { manage_state(); }
};

TEST_F(Tray, EntriesInOrderWithTheRegisteredShortcutAfterTwoBlanks) {
    auto settings = domain::default_settings();
    settings.capture.shortcut = "Ctrl+Alt+Q";  // the file's text is not what the label shows
    // The toggle's label, unlike the capture label, does come from the file: switched on here, so
    // the entry offers to pause.
    settings.capture.automatic_capture = true;
    write_settings_file(settings);
    ASSERT_TRUE(build_tray(host, std::string("Ctrl+Alt+Z")).has_value());

    StringList ids, labels;
    std::vector<bool> separators;
    for (const auto& item : host.tray_items()) {
        // Separators go into the id list as "-" so that their places are checked too, and are left
        // out of the labels. That gives nine ids but seven labels.
        if (item.separator) {
            ids.push_back("-");
            continue;
        }
        ids.push_back(item.id);
        labels.push_back(item.label);
    }
    EXPECT_EQ(ids, (StringList{"open", "capture", "-", "recent", "history", "settings",
                               "toggle-automatic-capture", "-", "quit"}));
    EXPECT_EQ(labels, (StringList{"打开 Velnara", "捕获当前选区  Ctrl+Alt+Z", "最近对话",
                                  "历史记录", "设置", "暂停自动捕获", "退出"}));
}

TEST_F(Tray, LabelsWithoutShortcutAndWithUnreadableSettings) {
    // Settings that cannot be read do not stop the tray from being built; the toggle is labelled
    // as if automatic capture were off.
    write_unreadable_settings();
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    EXPECT_EQ(label_of(host, "capture"), "捕获当前选区");
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "恢复自动捕获");
}

TEST_F(Tray, AFailedTrayIsReportedAndRegistersNothing) {
    host.fail("create_tray", "no tray");
    EXPECT_EQ(build_tray(host, std::nullopt).error().message, "no tray");
    // The entries are put into the managed state only once the tray exists. The relabel functions
    // look them up there, so without them they return quietly.
    EXPECT_EQ(host.state().get<TrayEntries>(), nullptr);
    relabel_capture_item(host, "Ctrl+Alt+X");  // nothing to relabel, nothing reported
    relabel_automatic_capture_item(host, true);
}

TEST_F(Tray, RelabelsTheCaptureAndToggleEntries) {
    ASSERT_TRUE(build_tray(host, std::string("Ctrl+Alt+Z")).has_value());
    relabel_capture_item(host, "Ctrl+Shift+K");
    EXPECT_EQ(label_of(host, "capture"), "捕获当前选区  Ctrl+Shift+K");
    relabel_automatic_capture_item(host, true);
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "暂停自动捕获");
    // From here on the host refuses label changes. The entry keeps its pause text although false
    // was passed, and the caller gets no error.
    host.fail("set_tray_item_label", "gone");
    relabel_automatic_capture_item(host, false);  // ignored
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "暂停自动捕获");
}

TEST_F(Tray, ToggleFlipsTheSettingAndTheLabel) {
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "恢复自动捕获");
    // A click stores the opposite of the stored value and then relabels, so two clicks lead back
    // to the start. No settings file exists before the first one, which therefore starts from the
    // defaults, with capture off.
    host.click_tray_item("toggle-automatic-capture");
    EXPECT_TRUE(stored_settings().capture.automatic_capture);
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "暂停自动捕获");
    host.click_tray_item("toggle-automatic-capture");
    EXPECT_FALSE(stored_settings().capture.automatic_capture);
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "恢复自动捕获");
}

TEST_F(Tray, ToggleKeepsItsLabelWhenTheSettingsCannotBeWrittenOrRead) {
    make_settings_unwritable();
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    // The label changes only after a successful write, so it goes on showing the setting that
    // really holds.
    host.click_tray_item("toggle-automatic-capture");
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "恢复自动捕获");
    EXPECT_FALSE(std::filesystem::exists(settings_path));
}

TEST_F(Tray, ToggleKeepsItsLabelWhenTheSettingsCannotBeRead) {
    write_unreadable_settings();
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    host.click_tray_item("toggle-automatic-capture");
    EXPECT_EQ(label_of(host, "toggle-automatic-capture"), "恢复自动捕获");
    // The toggle gives up when reading fails. Starting from defaults instead would overwrite
    // whatever the user still has in the file.
    EXPECT_EQ(test::read_file(settings_path), "{not json");
}

TEST_F(Tray, NavigationShowsAndFocusesChatBeforeItEmits) {
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    // What the chat window looked like when each event reached the pages.
    std::vector<bool> chat_visible_at_event;
    // The observer looks at the window at the moment the event arrives. Checking after the click
    // alone could not tell whether the window was shown before or after the event was sent.
    host.set_page_observer([&](const host::PageMessage& m) {
        if (m.kind == host::PageMessage::Kind::Event) {
            const auto chat = host.window("chat").value();
            chat_visible_at_event.push_back(chat.visible && chat.focused);
        }
    });
    // The target equals the entry's id except for "open", which asks the pages for "chat".
    const std::pair<const char*, const char*> entries[] = {
        {"open", "chat"}, {"recent", "recent"}, {"history", "history"}, {"settings", "settings"}};
    for (const auto& [id, target] : entries) {
        // Hidden before each round, so that being visible afterwards is the work of this click and
        // not of the one before.
        ASSERT_TRUE(host.hide_window("chat").has_value());
        host.click_tray_item(id);
        EXPECT_TRUE(host.window("chat")->visible) << id;
        EXPECT_TRUE(host.window("chat")->focused) << id;
        host.wait_idle();
        const auto events = host.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "navigation://requested");
        EXPECT_EQ(events.back().payload, std::string(R"({"target":")") + target + R"("})");
    }
    EXPECT_EQ(chat_visible_at_event, (std::vector<bool>{true, true, true, true}));

    // An emission that fails is dropped; the window still shows.
    ASSERT_TRUE(host.hide_window("chat").has_value());
    host.fail("emit", "no pages");
    host.click_tray_item("history");
    host.wait_idle();
    EXPECT_TRUE(host.window("chat")->visible);
    // Still the four events of the loop above: the failed one is neither recorded nor sent later.
    EXPECT_EQ(host.events().size(), 4u);
}

TEST_F(Tray, IconActivationShowsChatAndUnknownIdsDoNothing) {
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    // A separator's id and a wrongly capitalised one both map to no action, so neither a window
    // nor an event may appear.
    host.click_tray_item("separator-1");
    host.click_tray_item("Open");
    host.wait_idle();
    EXPECT_FALSE(host.window("chat")->visible);
    EXPECT_TRUE(host.events().empty());

    host.activate_tray_icon();
    EXPECT_TRUE(host.window("chat")->visible);
    EXPECT_TRUE(host.window("chat")->focused);
    host.wait_idle();
    EXPECT_TRUE(host.events().empty());  // the icon only shows the window
}

TEST_F(Tray, CaptureEntryCapturesOnTheMainLoop) {
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    host.click_tray_item("capture");
    // The click only starts the capture; its event and the toolbar are there to check once the
    // loop has nothing left to do.
    host.wait_idle();
    ASSERT_EQ(event_names(), StringList{"selection://captured"});
    EXPECT_TRUE(host.window("toolbar")->visible);
}

TEST_F(Tray, QuitExitsWithZero) {
    ASSERT_TRUE(build_tray(host, std::nullopt).has_value());
    host.click_tray_item("quit");
    // exit_code() is optional, so this fails both for another code and for a host that was never
    // asked to exit.
    EXPECT_EQ(host.exit_code(), 0);
}

}  // namespace
}  // namespace velnara::shell
