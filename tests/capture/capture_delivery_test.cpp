/*
 * Runs handle_capture_result against a scripted desktop and checks what it asks of the shell, and
 * in which order. The fixture builds one foreground window whose focused element has "hello"
 * selected, and a test bends the host settings or the selection before the call. RecordingHost
 * logs calls as they arrive, so comparing the whole list also proves that nothing else was shown.
 * Event payloads are kept in a list of their own, which is why payloads[0] belongs to the first
 * emit and not to the first call.
 */
#include "capture/capture_delivery.hpp"

#include <gtest/gtest.h>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;

// Records what delivery asks of the shell, in order.
class RecordingHost final : public CaptureHost {
  public:
    std::expected<domain::CapturePreferences, SettingsUnavailable> read_capture_preferences()
        override {
        calls.push_back("read_capture_preferences");
        // The call is logged before this check, so an unreadable setting still shows up as an
        // attempted read.
        if (!settings_readable)
            return std::unexpected(SettingsUnavailable{});
        return preferences;
    }
    void place_toolbar(const domain::SelectionCaptured& captured) override {
        // The selected text is part of the entry, so a comparison also proves which selection the
        // toolbar was placed for.
        calls.push_back("place_toolbar " + captured.context.selection);
    }
    void show_chat_window() override { calls.push_back("show_chat_window"); }
    void emit(std::string_view event, std::string payload) override {
        calls.push_back("emit " + std::string(event));
        payloads.push_back(std::move(payload));
    }

    bool settings_readable = true;
    domain::CapturePreferences preferences;
    std::vector<std::string> calls;
    std::vector<std::string> payloads;
};

class CaptureDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop = test::load_desktop_script(R"({
          "self": 100,
          "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"}],
          "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]}],
          "elements": [{"id": "body", "window": 10, "name": "Body", "rect": [0, 0, 800, 600], "textPattern": true,
                        "selection": [{"text": "hello", "rectangles": [10, 50, 80, 16]}]}],
          "foreground": 10,
          "focus": "body"
        })");
        auto started = SelectionRuntime::start(desktop->desktop());
        // A fatal failure here makes the framework skip the test body, so no test dereferences an
        // unset runtime.
        ASSERT_TRUE(started.has_value());
        runtime = *started;
    }

    std::shared_ptr<SimDesktop> desktop;
    std::shared_ptr<SelectionRuntime> runtime;
    RecordingHost host;
};

TEST_F(CaptureDeliveryTest, SuccessPlacesTheToolbarThenEmits) {
    handle_capture_result(host, *runtime);
    ASSERT_EQ(host.calls,
              (std::vector<std::string>{"read_capture_preferences", "place_toolbar hello",
                                        "emit selection://captured"}));
    EXPECT_NE(host.payloads[0].find(R"("selection":"hello")"), std::string::npos);
    // The script gives the rectangle as left, top, width and height, so 10 + 80 makes the right
    // edge 90 and 50 + 16 makes the bottom 66.
    EXPECT_NE(host.payloads[0].find(R"("anchor":{"left":10,"top":50,"right":90,"bottom":66})"),
              std::string::npos);

    // The same selection again is delivered again: only automatic cycles suppress repeats.
    host.calls.clear();
    handle_capture_result(host, *runtime);
    EXPECT_EQ(host.calls.back(), "emit selection://captured");
}

TEST_F(CaptureDeliveryTest, DeniedApplicationShowsNothingAtAll) {
    host.preferences.application_denylist = {"notes"};
    handle_capture_result(host, *runtime);
    // A denied application gets neither toolbar, chat window nor event; the settings read is the
    // only trace.
    EXPECT_EQ(host.calls, std::vector<std::string>{"read_capture_preferences"});

    // Also when the name that matches is known only after reading and another check fails too.
    host.calls.clear();
    // This entry matches the element name "Body" regardless of case, and the five characters of
    // "hello" also exceed the limit of 2. The denial has to win, as a too long selection would
    // open the chat window.
    host.preferences.application_denylist = {"BODY"};
    host.preferences.max_selection_characters = 2;
    handle_capture_result(host, *runtime);
    EXPECT_EQ(host.calls, std::vector<std::string>{"read_capture_preferences"});
}

TEST_F(CaptureDeliveryTest, AnyOtherFailureShowsTheChatWindowThenEmits) {
    desktop->set_selection("body", {RangeSpec{"  ", {}}});
    handle_capture_result(host, *runtime);
    ASSERT_EQ(host.calls, (std::vector<std::string>{"read_capture_preferences", "show_chat_window",
                                                    "emit selection://unavailable"}));
    // The clipboard fallback (on by default) copied the blank selection too.
    EXPECT_EQ(
        host.payloads[0],
        R"({"reason":"emptySelection","message":"No selected text was copied by the focused application."})");
}

TEST_F(CaptureDeliveryTest, UnreadableSettingsAreReportedAsAccessDenied) {
    host.settings_readable = false;
    handle_capture_result(host, *runtime);
    ASSERT_EQ(host.calls, (std::vector<std::string>{"read_capture_preferences", "show_chat_window",
                                                    "emit selection://unavailable"}));
    EXPECT_EQ(host.payloads[0],
              R"({"reason":"accessDenied","message":"Selection settings could not be loaded."})");
    // The failure is decided from the settings alone, before the desktop is asked for its
    // foreground window.
    EXPECT_EQ(desktop->call_count(desktop::sim::Call::GetForegroundWindow), 0u);
}

}  // namespace
}  // namespace velnara::capture
