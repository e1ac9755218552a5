// Applications whose Ctrl+C and Ctrl+V are no copy and paste keys: what the
// worker reads from them instead, which primary selection it trusts, and
// that a replacement into them is copied. Also where a capture is anchored
// when the box a step found lies outside the window in front.

#include <gtest/gtest.h>

#include "capture/capture_failures.hpp"
#include "capture/desktop/sim/sim_accessible.hpp"
#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/keyless_applications.hpp"
#include "capture/replace_copy.hpp"
#include "capture/uia_worker.hpp"
#include "sim_resources.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using desktop::sim::PrimarySpec;
using desktop::sim::SimDesktop;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;

// A terminal in front (window 10) with no accessible text, and an editor
// behind it (window 20) in another process.
constexpr char terminal_desktop[] = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "/usr/bin/xterm"}, {"id": 300, "image": "/usr/bin/editor"}],
  "windows": [{"handle": 10, "process": 200, "title": "bash", "rect": [0, 0, 800, 600]},
              {"handle": 11, "process": 200, "parent": 10, "rect": [0, 0, 800, 600]},
              {"handle": 20, "process": 300, "title": "Notes", "rect": [0, 0, 800, 600]}],
  "windowClasses": [{"window": 10, "names": ["xterm", "XTerm"]}],
  "foreground": 10,
  "cursor": [120, 60]
})";

class KeylessCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop = test::load_desktop_script(terminal_desktop);
        desktop->accessibility().remove("client");
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
        request.max_selection_characters = 18000;
        request.clipboard_fallback = true;
        request.clipboard_fallback_without_preservation = true;
    }
    void TearDown() override { testing::expect_resources_released(*desktop); }

    std::shared_ptr<SimDesktop> desktop;
    std::unique_ptr<UiaWorker> worker;
    CaptureRequest request;
};

TEST(KeylessApplications, TerminalsAndEditorsByEitherClassName) {
    struct Case {
        std::vector<std::u16string> names;
        bool keyless;
    };
    const Case cases[] = {
        {{u"xterm", u"XTerm"}, true},
        {{u"gnome-terminal-server", u"Gnome-terminal"}, true},
        {{u"org.gnome.Console", u"Kgx"}, true},
        {{u"kitty"}, true},
        {{u"gvim", u"Gvim"}, true},
        {{u"emacs", u"Emacs"}, true},
        {{u"mousepad", u"Mousepad"}, false},
        {{u"xtermish"}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(binds_copy_paste_keys_otherwise(c.names), c.keyless) << c.names.size();
}

// Only a selection the application in front holds counts; anything else is
// an empty selection, and no key is sent either way.
TEST_F(KeylessCaptureTest, PrimarySelectionOfTheApplicationInFrontOnly) {
    struct Case {
        const char* name;
        std::optional<PrimarySpec> primary;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nobody owns it", std::nullopt, std::nullopt},
        {"another application owns it", PrimarySpec{20, "elsewhere"}, std::nullopt},
        {"its own window", PrimarySpec{10, "ls -l"}, "ls -l"},
        {"a child window of it", PrimarySpec{11, "echo hi"}, "echo hi"},
        {"only white space", PrimarySpec{10, " \n"}, std::nullopt},
        {"no text", PrimarySpec{10, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->set_primary(c.primary);
        auto reply = worker->capture(request);
        if (c.expected) {
            ASSERT_TRUE(reply.has_value()) << reply.error().message;
            EXPECT_EQ(reply->selection, *c.expected);
            // Not made with the pointer as far as the capture knows: the window.
            EXPECT_EQ(reply->rect, (AnchorRect{0, 0, 800, 600}));
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), empty_selection_failure());
        }
    }
    EXPECT_TRUE(desktop->sent_inputs().empty());
}

TEST_F(KeylessCaptureTest, ReplacementIsCopiedWithoutAKey) {
    desktop->set_primary(PrimarySpec{10, "rm -rf build"});
    auto reply = worker->capture(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto replaced =
        replace_selection(desktop->desktop(), worker->targets(), "make\nclean", reply->id, true);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, (domain::ReplaceResult{domain::ReplaceMethod::ClipboardCopy, false,
                                                paste_unavailable_message}));
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"make\nclean");
    EXPECT_TRUE(desktop->sent_inputs().empty());
}

// A terminal known by its element's role rather than its window class.
TEST_F(KeylessCaptureTest, TerminalRoleOnTheFocusedElement) {
    desktop = test::load_desktop_script(R"({
      "self": 100,
      "processes": [{"id": 200, "image": "/usr/bin/someterm"}],
      "windows": [{"handle": 10, "process": 200, "title": "shell", "rect": [0, 0, 800, 600]}],
      "elements": [{"id": "screen", "window": 10, "rect": [0, 0, 800, 600]}],
      "terminals": ["screen"],
      "foreground": 10,
      "focus": "screen",
      "cursor": [120, 60],
      "primary": {"owner": 10, "text": "make"}
    })");
    desktop->accessibility().remove("client");
    worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
    ASSERT_TRUE(worker->init().has_value());
    auto reply = worker->capture(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "make");
    EXPECT_TRUE(desktop->sent_inputs().empty());
}

// A terminal whose accessible text says nothing is selected (its highlight
// was cleared by a click) may still own the primary selection: the
// accessible answer stands, and the old text is not captured.
TEST_F(KeylessCaptureTest, AccessibleNothingSelectedStandsOverAnOldPrimary) {
    desktop = test::load_desktop_script(R"({
      "self": 100,
      "processes": [{"id": 200, "image": "/usr/bin/someterm"}],
      "windows": [{"handle": 10, "process": 200, "title": "shell", "rect": [0, 0, 800, 600]}],
      "elements": [{"id": "screen", "window": 10, "rect": [0, 0, 800, 600], "textPattern": true}],
      "terminals": ["screen"],
      "foreground": 10,
      "focus": "screen",
      "cursor": [120, 60],
      "primary": {"owner": 10, "text": "old selection"}
    })");
    desktop->accessibility().remove("client");
    worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
    ASSERT_TRUE(worker->init().has_value());
    auto reply = worker->capture(request);
    ASSERT_FALSE(reply.has_value()) << reply->selection;
    EXPECT_EQ(reply.error().reason, Reason::EmptySelection);
    EXPECT_TRUE(desktop->sent_inputs().empty());
}

// An application with no accessible text whose copy key copies nothing but
// which holds its selection in the primary selection (a document viewer):
// the primary selection is the last step, its owner checked as for a terminal.
TEST_F(KeylessCaptureTest, PrimaryIsTheLastStepAfterACopyThatGaveNothing) {
    struct Case {
        const char* name;
        PrimarySpec primary;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the viewer owns it", PrimarySpec{10, "page words"}, "page words"},
        {"another application owns it", PrimarySpec{20, "elsewhere"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop = test::load_desktop_script(R"({
          "self": 100,
          "processes": [{"id": 200, "image": "/usr/bin/viewer", "onCopy": {"action": "ignore"}},
                        {"id": 300, "image": "/usr/bin/editor"}],
          "windows": [{"handle": 10, "process": 200, "title": "doc.pdf", "rect": [0, 0, 800, 600]},
                      {"handle": 20, "process": 300, "title": "Notes", "rect": [0, 0, 800, 600]}],
          "foreground": 10,
          "cursor": [120, 60]
        })");
        desktop->accessibility().remove("client");
        desktop->set_primary(c.primary);
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
        auto reply = worker->capture(request);
        EXPECT_FALSE(desktop->sent_inputs().empty()) << "the copy step comes first";
        if (c.expected) {
            ASSERT_TRUE(reply.has_value()) << reply.error().message;
            EXPECT_EQ(reply->selection, *c.expected);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().reason, Reason::TimedOut);
        }
        testing::expect_resources_released(*desktop);
    }
}

// A box outside the window in front is not used: the pointer stands in
// when the selection was made with it, else the window.
TEST(AnchorInWindow, BoxOutsideTheWindowGivesWayToThePointerOrTheWindow) {
    std::shared_ptr<SimDesktop> desktop = test::load_desktop_script(R"({
      "self": 100,
      "processes": [{"id": 200, "image": "/usr/bin/editor"}],
      "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [100, 100, 500, 400]}],
      "elements": [{"id": "edit", "window": 10, "rect": [100, 100, 500, 400], "textPattern": true,
                    "selection": [{"text": "words", "rectangles": [2000, 50, 40, 16]}]}],
      "foreground": 10,
      "focus": "edit",
      "cursor": [150, 160]
    })");
    UiaWorker worker(desktop->desktop(), 100);
    ASSERT_TRUE(worker.init().has_value());
    CaptureRequest request;
    request.max_selection_characters = 18000;
    EXPECT_EQ(worker.capture(request)->rect, (AnchorRect{100, 100, 500, 400}));
    request.automatic = true;
    request.gesture = MouseGesture{140, 160, 150, 160, MouseGestureKind::Drag};
    EXPECT_EQ(worker.capture(request)->rect, (AnchorRect{150, 160, 151, 161}));
    // Inside the window, the box is the anchor.
    desktop->set_selection(
        "edit", {desktop::sim::RangeSpec{"words", std::vector<double>{200, 150, 40, 16}}});
    EXPECT_EQ(worker.capture(request)->rect, (AnchorRect{200, 150, 240, 166}));
}

}  // namespace
}  // namespace velnara::capture
