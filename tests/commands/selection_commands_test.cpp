// The selection commands on the simulated desktop: the settings are read
// before anything else, and the clipboard-replacement switch decides between
// pasting over the selection and copying.

#include <gtest/gtest.h>

#include "command_host.hpp"

namespace velnara::test {
namespace {

constexpr std::string_view settings_unreadable =
    R"({"message":"Selection settings could not be loaded.","reason":"accessDenied"})";

TEST(SelectionCommands, UnreadableSettingsAnswerBeforeTheWorkerIsAsked) {
    CommandHost app;
    write_file(app.settings_path(), "{not json");
    const std::size_t asked = app.desktop->call_count(desktop::sim::Call::GetFocusedElement);

    auto capture = app.call("capture_selection");
    EXPECT_FALSE(capture.ok);
    EXPECT_EQ(capture.text, settings_unreadable);
    // Even an empty text is answered with the settings failure.
    auto replace = app.call("replace_selection",
                            R"({"selectionId":"11111111-1111-4111-8111-111111111111","text":""})");
    EXPECT_EQ(replace.text, settings_unreadable);
    EXPECT_EQ(app.desktop->call_count(desktop::sim::Call::GetFocusedElement), asked);
    // copy_text reads no settings.
    EXPECT_EQ(app.call("copy_text", R"({"text":"x"})").text, "null");
}

TEST(SelectionCommands, ReplacementPastesOnlyWhenSwitchedOn) {
    CommandHost app;
    domain::AppSettings settings = app.stored_settings();
    settings.capture.clipboard_replacement = true;
    ASSERT_TRUE(settings::save_settings_file(app.settings_path(), settings));

    auto captured = app.call("capture_selection");
    ASSERT_TRUE(captured.ok) << captured.text;
    constexpr std::string_view id_mark = R"("context":{"id":")";
    const std::size_t at = captured.text.find(id_mark);
    ASSERT_NE(at, std::string::npos);
    const std::string id = captured.text.substr(at + id_mark.size(), 36);

    auto replaced =
        app.call("replace_selection", R"({"selectionId":")" + id + R"(","text":"bye"})");
    EXPECT_TRUE(replaced.ok) << replaced.text;
    EXPECT_NE(replaced.text.find(R"("method":"clipboardPaste","replaced":true)"), std::string::npos)
        << replaced.text;
    ASSERT_EQ(app.desktop->pastes().size(), 1u);
    EXPECT_EQ(app.desktop->pastes()[0].text, u"bye");
}

}  // namespace
}  // namespace velnara::test
