/*
 * Drives a capture worker against a simulated desktop loaded from a JSON script and checks its
 * answer: text, rectangle and source names, or the reason for refusing. A test changes the
 * simulation (focus, cursor, elements, injected call failures) and then captures; the worker is
 * built on that same simulation, so later changes show in the next capture. Together the cases pin
 * the path: foreground window and denylist first, then the focused element or the one under the
 * cursor, then a walk up the parents until a level yields text and a rectangle. A successful
 * capture leaves a target in the worker, found by the reply's id.
 */
#include "capture/uia_worker.hpp"

#include <gtest/gtest.h>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using desktop::sim::Call;
using desktop::sim::ElementSpec;
using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;
using domain::AnchorRect;
using Reason = domain::SelectionUnavailableReason;

// Notes (process 200) in front with "hello world" selected in its body; our
// own toolbar window (process 100) elsewhere on the screen.
constexpr char notes_desktop[] = R"({
  "clock": {"startMs": 1700000000000},
  "self": 100,
  "processes": [{"id": 100, "image": "C:\\Velnara\\velnara.exe"},
                {"id": 200, "image": "C:\\Program Files\\Notes\\notes.exe"},
                {"id": 300, "image": "C:\\Tools\\ime.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]},
              {"handle": 11, "process": 200, "parent": 10, "title": "", "rect": [0, 40, 800, 600]},
              {"handle": 30, "process": 300, "title": "Input", "rect": [900, 0, 1000, 50]},
              {"handle": 90, "process": 100, "title": "Velnara toolbar", "rect": [1000, 1000, 1380, 1052]}],
  "elements": [{"id": "frame", "window": 10, "name": "Notes", "rect": [0, 0, 800, 600]},
               {"id": "body", "parent": "frame", "name": "Body", "rect": [0, 40, 800, 600], "textPattern": true,
                "selection": [{"text": "hello world", "rectangles": [10, 50, 80, 16]}]},
               {"id": "ime", "window": 30, "name": "Candidates", "rect": [900, 0, 1000, 50], "textPattern": true,
                "selection": [{"text": "candidate", "rectangles": [900, 0, 50, 20]}]},
               {"id": "toolbar", "window": 90, "name": "Toolbar", "rect": [1000, 1000, 1380, 1052]}],
  "foreground": 10,
  "focus": "body",
  "cursor": [100, 58]
})";

class UiaWorkerTest : public ::testing::Test {
  protected:
    // Besides the call made by the test framework, FinalAndFallbackReasons calls this again for
    // each of its cases, so it must rebuild both members from nothing. The desktop comes first
    // because the worker is constructed from it.
    void SetUp() override {
        desktop = test::load_desktop_script(notes_desktop);
        // 100 is the process id the worker takes as its own. It has to agree with "self" and with
        // the owner of window 90 in the script, or the own-window cases would test nothing.
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
    }

    // A gesture-less automatic capture without the clipboard fallback: neither
    // fallback runs, so the UI Automation path's own answer shows.
    CaptureReply capture(std::vector<std::string> denylist = {}) {
        CaptureRequest request;
        request.application_denylist = std::move(denylist);
        // Far longer than the texts used in these tests, so the limit has no part in their
        // results.
        request.max_selection_characters = 18000;
        request.automatic = true;
        return worker->capture(request);
    }

    // Tests often pass an id the script already has, such as "body" or "frame", to redefine that
    // element. The braces fill the fields by position: id, parent, window, process, name, password
    // flag, rectangle, text pattern flag, selected ranges.
    void add(ElementSpec element) { desktop->add_element(element); }

    std::shared_ptr<SimDesktop> desktop;
    std::unique_ptr<UiaWorker> worker;
};

TEST_F(UiaWorkerTest, CapturesTheSelectionWithItsRangeRectangleAndSource) {
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "hello world");
    // Range rectangles are given as left, top, width and height, while the reply holds edges: 10 +
    // 80 = 90 and 50 + 16 = 66.
    EXPECT_EQ(reply->rect, (AnchorRect{10, 50, 90, 66}));
    // Three sources meet here: the last part of the process's image path, the name of the element
    // that held the text, and the title of the foreground window.
    EXPECT_EQ(reply->source_application,
              (domain::SourceApplication{"notes.exe", "Body", "Draft - Notes"}));
    EXPECT_EQ(reply->process_id, 200u);
    EXPECT_EQ(reply->captured_at_ms, 1'700'000'000'000);
    EXPECT_FALSE(reply->warning.has_value());
    // The upper four bits of byte 6 of a UUID hold its version.
    EXPECT_EQ(reply->id.bytes()[6] >> 4, 4);  // a version-4 id
    // The reply carries values only; the element and range behind them stay in the worker under
    // the reply's id. The window kept is 10, the top-level one, and not its child 11.
    const CaptureTarget* target = worker->targets().find(reply->id);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->text, "hello world");
    EXPECT_NE(target->element, nullptr);
    EXPECT_NE(target->range, nullptr);
    EXPECT_EQ(target->window, 10u);
}

TEST_F(UiaWorkerTest, BlankMiddleRangeIsLeftOutOfTextAndRectangle) {
    // The blank range has a rectangle far from the others, so counting it would show: the right
    // and bottom edges would become 505 instead of 60 and 40.
    desktop->set_selection("body", {RangeSpec{"alpha", std::vector<double>{10, 10, 20, 10}},
                                    RangeSpec{" \t ", std::vector<double>{500, 500, 5, 5}},
                                    RangeSpec{"gamma", std::vector<double>{40, 30, 20, 10}}});
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "alpha\ngamma");
    // The union of the two ranges with text: 10,10 to 30,20 and 40,30 to 60,40.
    EXPECT_EQ(reply->rect, (AnchorRect{10, 10, 60, 40}));
}

// Goes through the failures of one capture, with the exact message for each. Where a case spoils
// one step, the steps before it still succeed, so the reason can be traced to that step.
TEST_F(UiaWorkerTest, FinalAndFallbackReasons) {
    struct Case {
        const char* name;
        // Runs after the worker's init, on the desktop of this case alone.
        std::function<void(SimDesktop&)> arrange;
        Reason reason;
        const char* message;
    };
    const Case cases[] = {
        {"no foreground window", [](SimDesktop& d) { d.set_foreground(0); },
         Reason::NoFocusedElement, "The desktop did not report a foreground application."},
        {"foreground process unreadable",
         [](SimDesktop& d) {
             d.fail({Call::GetWindowThreadProcessId, "10", 5u, -1, {}});
         },
         Reason::AccessDenied,
         "The desktop could not access the selected text in this application."},
        {"our own window in front", [](SimDesktop& d) { d.set_foreground(90); },
         Reason::OwnApplication, "Velnara does not capture text from its own windows."},
        {"denied by executable", [](SimDesktop&) {}, Reason::DeniedApplication,
         "Selection capture is disabled for this application."},
        {"password field",
         [](SimDesktop& d) {
             // The field still has a text pattern, a readable selection and a good rectangle, so
             // the password flag alone accounts for the refusal.
             d.add_element({"body",
                            "frame",
                            std::nullopt,
                            std::nullopt,
                            "Password",
                            true,
                            {0, 40, 800, 600},
                            true,
                            {RangeSpec{"secret", std::vector<double>{10, 50, 80, 16}}}});
         },
         Reason::ProtectedField, "Protected text fields cannot be captured."},
        {"selection cannot be read",
         [](SimDesktop& d) {
             // This call and the GetText call below fail with different codes, yet both end in
             // AccessDenied with the same message.
             d.fail({Call::GetSelection, "body", 0x80004005u, -1, {}});
         },
         Reason::AccessDenied,
         "The desktop could not access the selected text in this application."},
        {"range text cannot be read",
         [](SimDesktop& d) {
             d.fail({Call::GetText, "body", 0x80070005u, -1, {}});
         },
         Reason::AccessDenied,
         "The desktop could not access the selected text in this application."},
        {"no accessible element",
         [](SimDesktop& d) {
             // Both ways to an element have to be closed. With the cursor left at 100,58, "body"
             // would be found under it and the capture would succeed.
             d.set_focus(std::nullopt);
             d.set_cursor(desktop::Point{950, 10});  // over another window
         },
         Reason::NoFocusedElement,
         "The foreground application did not expose an accessible element."},
        {"no text pattern on any level",
         [](SimDesktop& d) {
             // The script gives "frame" no text pattern either, so taking it from "body" leaves
             // none on the way up.
             d.add_element({"body",
                            "frame",
                            std::nullopt,
                            std::nullopt,
                            "Body",
                            false,
                            {0, 40, 800, 600},
                            false,
                            {}});
         },
         Reason::NoTextPattern,
         "The focused control does not expose a text selection. Enable cross-application "
         "compatibility capture for "
         "this application."},
        {"blank selection",
         [](SimDesktop& d) {
             // The parent "frame" has no text pattern, but the answer remains EmptySelection: a
             // level without a pattern does not replace a failure met lower down.
             d.set_selection("body", {RangeSpec{" \n ", {}}});
         },
         Reason::EmptySelection, "No selected text was found in the focused control."},
        {"no usable rectangle",
         [](SimDesktop& d) {
             // Both sources of a position are spoilt: the range has width 0, and the element's own
             // rectangle has left and right edges of 5, so it is empty too.
             d.add_element({"body",
                            "frame",
                            std::nullopt,
                            std::nullopt,
                            "Body",
                            false,
                            {5, 5, 5, 90},
                            true,
                            {RangeSpec{"text", std::vector<double>{10, 50, 0, 16}}}});
         },
         Reason::MissingBounds, "The selected text does not expose a usable screen position."},
    };
    for (const Case& c : cases) {
        // Starts over for each case, as a changed focus or injected failure would otherwise reach
        // the next one, and the target count below must start at 0.
        SetUp();
        c.arrange(*desktop);
        // The one case that depends on the request and not on the desktop. It is picked by its
        // name, so renaming it in the table means renaming it here. The upper-case entry matches
        // notes.exe, which shows that case is ignored.
        auto reply = capture(std::string(c.name) == "denied by executable"
                                 ? std::vector<std::string>{"NOTES.EXE"}
                                 : std::vector<std::string>{});
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error().reason, c.reason) << c.name;
        EXPECT_EQ(reply.error().message, c.message) << c.name;
        // Holds for the injected call failures too: their error codes do not reach the reply as a
        // diagnostic.
        EXPECT_FALSE(reply.error().diagnostic.has_value()) << c.name;
        // A refused capture must leave no target behind.
        EXPECT_EQ(worker->targets().size(), 0u) << c.name;
    }
}

TEST_F(UiaWorkerTest, OwnWindowAndDeniedApplicationAreRefusedBeforeAnyAutomationCall) {
    desktop->set_foreground(90);
    EXPECT_EQ(capture().error().reason, Reason::OwnApplication);
    desktop->set_foreground(10);
    // "draft" is only a part of the title "Draft - Notes" and differs in case, so denylist entries
    // match titles as case-insensitive substrings.
    EXPECT_EQ(capture({"draft"}).error().reason, Reason::DeniedApplication);  // by window title
    // The counters run over both captures above, so neither the own-window check nor the denylist
    // check looked at an element.
    EXPECT_EQ(desktop->call_count(Call::GetFocusedElement), 0u);
    EXPECT_EQ(desktop->call_count(Call::ElementFromPoint), 0u);
}

TEST_F(UiaWorkerTest, ElementOfAnotherProcessGivesWayToTheElementUnderTheCursor) {
    // "ime" has a readable selection of its own, "candidate". Getting "hello world" therefore
    // proves that the focused element was passed over and not merely found empty.
    desktop->set_focus("ime");  // a floating input window of another process has the focus
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection,
              "hello world");  // "body" is under the cursor, in a child window of Notes

    // The cursor outside the foreground window: the element under it is not used.
    desktop->set_cursor(desktop::Point{950, 10});
    EXPECT_EQ(capture().error().reason, Reason::NoFocusedElement);
    // Nor when the cursor cannot be read.
    desktop->set_cursor(std::nullopt);
    EXPECT_EQ(capture().error().reason, Reason::NoFocusedElement);
}

// The foreground window belongs to process 200, so the window check passes; the refusal has to
// come from the process of the element itself.
TEST_F(UiaWorkerTest, ElementUnderTheCursorInOurOwnProcessIsRefused) {
    // Without a focused element the worker turns to the cursor at 100,58, which lies inside the
    // overlay's rectangle.
    desktop->set_focus(std::nullopt);
    // An element of ours laid over the application, under the cursor.
    add({"overlay",
         "frame",
         std::nullopt,
         100u,
         "Our overlay",
         false,
         {0, 40, 800, 600},
         false,
         {}});
    auto reply = capture();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().reason, Reason::OwnApplication);
}

// The focus is on "caret", two levels below the text. The walk goes from "caret" to "body" to
// "frame", and the first two offer no text pattern.
TEST_F(UiaWorkerTest, TextPatternOnTheGrandparentNamesTheSource) {
    add({"frame",
         std::nullopt,
         10u,
         std::nullopt,
         "Editor Frame",
         false,
         {0, 0, 800, 600},
         true,
         {RangeSpec{"found above", std::vector<double>{1, 2, 3, 4}}}});
    add({"body", "frame", std::nullopt, std::nullopt, "Body", false, {0, 40, 800, 600}, false, {}});
    add({"caret", "body", std::nullopt, std::nullopt, "Caret", false, {0, 40, 10, 50}, false, {}});
    desktop->set_focus("caret");
    auto reply = capture();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->selection, "found above");
    // The name comes from the element that gave the text, not from the focused one, which is
    // called "Caret".
    EXPECT_EQ(reply->source_application->display_name, "Editor Frame");
    EXPECT_EQ(worker->targets().find(reply->id)->text, "found above");
}

TEST_F(UiaWorkerTest, WalkStopsAtAnAncestorOfAnotherProcess) {
    // The frame offers text that could be read, so stopping in front of it is what keeps "not
    // ours" out of the reply.
    add({"frame",
         std::nullopt,
         10u,
         300u,
         "Host",
         false,
         {0, 0, 800, 600},
         true,
         {RangeSpec{"not ours", std::vector<double>{1, 2, 3, 4}}}});
    // States process 200 outright because the parent now belongs to 300; the walk compares the
    // two.
    add({"body", "frame", std::nullopt, 200u, "Body", false, {0, 40, 800, 600}, false, {}});
    EXPECT_EQ(capture().error().reason, Reason::NoTextPattern);

    // The failure is the last one met on the way up.
    add({"body",
         "frame",
         std::nullopt,
         200u,
         "Body",
         false,
         {0, 40, 800, 600},
         true,
         {RangeSpec{"  ", {}}}});
    // The frame of process 300 is still in place. Only "body" has changed, from no pattern to a
    // blank selection, and the reason follows it.
    EXPECT_EQ(capture().error().reason, Reason::EmptySelection);
}

TEST_F(UiaWorkerTest, ZeroWidthRangesFallBackToTheElementThenTheParent) {
    // Range rectangles of no width: the element's bounding rectangle is used.
    desktop->set_selection("body", {RangeSpec{"wide", std::vector<double>{10, 50, 0, 16}}});
    auto reply = capture();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rect, (AnchorRect{0, 40, 800, 600}));

    // The element's rectangle is empty too: the parent is tried.
    add({"frame",
         std::nullopt,
         10u,
         std::nullopt,
         "Frame",
         false,
         {0, 0, 800, 600},
         true,
         {RangeSpec{"from the frame", std::vector<double>{5, 5, 50, 10}}}});
    add({"body",
         "frame",
         std::nullopt,
         std::nullopt,
         "Body",
         false,
         {0, 0, 0, 0},
         true,
         {RangeSpec{"wide", std::vector<double>{10, 50, 0, 16}}}});
    reply = capture();
    ASSERT_TRUE(reply.has_value());
    // Text and rectangle come from the same level: "wide" is dropped together with its unusable
    // position, and the frame's range gives 5 + 50 = 55 and 5 + 10 = 15.
    EXPECT_EQ(reply->selection, "from the frame");
    EXPECT_EQ(reply->rect, (AnchorRect{5, 5, 55, 15}));

    // Rectangles that cannot be read as numbers count as none.
    add({"frame", std::nullopt, 10u, std::nullopt, "Frame", false, {0, 0, 800, 600}, false, {}});
    // The frame has just lost its text pattern, so this capture can succeed through "body" alone,
    // using the element's rectangle in place of the missing range rectangles.
    add({"body",
         "frame",
         std::nullopt,
         std::nullopt,
         "Body",
         false,
         {0, 40, 800, 600},
         true,
         {RangeSpec{"odd", std::nullopt}}});
    reply = capture();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rect, (AnchorRect{0, 40, 800, 600}));
}

// "body" has no text pattern, which sends the walk up to a password element with readable text.
// The answer is ProtectedField, not the NoTextPattern that "body" alone would give.
TEST_F(UiaWorkerTest, PasswordAncestorStopsTheWalk) {
    add({"frame",
         std::nullopt,
         10u,
         std::nullopt,
         "Vault",
         true,
         {0, 0, 800, 600},
         true,
         {RangeSpec{"hidden", std::vector<double>{1, 2, 3, 4}}}});
    add({"body", "frame", std::nullopt, std::nullopt, "Body", false, {0, 40, 800, 600}, false, {}});
    EXPECT_EQ(capture().error().reason, Reason::ProtectedField);
}

TEST_F(UiaWorkerTest, TextAndNamesKeepWhatTheyAreGiven) {
    // Set as UTF-16 units, since a surrogate without its partner has no valid UTF-8 form. The
    // space after \xD800 also ends the hex escape.
    desktop->set_selection_units("body", {u"  spaced \xD800 "});
    desktop->set_element_name_units("body", u" \t ");
    auto reply = capture();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->selection, "  spaced \uFFFD ");  // untrimmed, lone surrogate replaced
    EXPECT_EQ(reply->source_application->display_name, std::nullopt);  // a blank name is none
}

}  // namespace
}  // namespace velnara::capture
