/*
 * Plays replace_selection, put_clipboard_text and the worker behind them against a simulated
 * desktop. A capture stores its target under an id; a replace looks the id up, checks whether the
 * selection may still be replaced, puts the answer on the clipboard, sends Ctrl+V and gives the
 * user's clipboard back once the answer was read. Where a step is refused, the answer stays on the
 * clipboard and the reply says so. The tests therefore look at reply, keys, pastes and clipboard
 * together. TearDown checks the released resources of the last desktop only, so tests that swap
 * desktops in a loop check each one themselves.
 */
#include "capture/replace_copy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "capture/capture_failures.hpp"
#include "capture/desktop/sim/sim_accessible.hpp"
#include "capture/desktop/sim/sim_desktop.hpp"
#include "capture/selection_runtime.hpp"
#include "capture/uia_worker.hpp"
#include "sim_resources.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::ClipboardFormat;
using desktop::sim::Call;
using desktop::sim::ClipboardEntrySpec;
using desktop::sim::RangeSpec;
using desktop::sim::SimDesktop;
using domain::ReplaceMethod;
using domain::ReplaceResult;
namespace fmt = desktop::clipboard_format;

// Notes (window 10) with "old words" selected; Other (window 20) beside it;
// the user's clipboard holds some text.
constexpr char notes_desktop[] = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"}, {"id": 300, "image": "C:\\Apps\\other.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [0, 0, 800, 600]},
              {"handle": 20, "process": 300, "title": "Other", "rect": [900, 0, 1200, 300]}],
  "elements": [{"id": "body", "window": 10, "name": "Body", "rect": [0, 40, 800, 600], "textPattern": true,
                "selection": [{"text": "old words", "rectangles": [10, 50, 80, 16]}]},
               {"id": "other", "window": 20, "rect": [900, 0, 1200, 300]}],
  "accessibles": [{"id": "client", "window": 10},
                  {"id": "doc", "parent": "client", "text": "hello there", "selections": [[0, 5]]}],
  "foreground": 10,
  "focus": "body",
  "cursor": [100, 58],
  "clipboard": [{"format": 13, "text": "user's clipboard"}]
})";

// global_memory is false for the entries here that have no bytes of their own to read, the bitmap
// and the owner_display one; those get no text either.
ClipboardEntrySpec entry(ClipboardFormat format, std::optional<std::string> text,
                         bool global_memory = true) {
    ClipboardEntrySpec e;
    e.format = format;
    e.text = std::move(text);
    e.global_memory = global_memory;
    return e;
}

// For formats known by a registered name: the format number is left unset, unlike in entry.
ClipboardEntrySpec named(std::string name, std::string text) {
    ClipboardEntrySpec e;
    e.name = std::move(name);
    e.text = std::move(text);
    return e;
}

class ReplaceCopyTest : public ::testing::Test {
  public:  // the case tables arrange through the fixture
    // Also called inside tests to start afresh. Desktop and worker have to be replaced together,
    // as the worker is built on the desktop, and an id captured before the call is unknown to the
    // new worker.
    void SetUp() override {
        desktop = test::load_desktop_script(notes_desktop);
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
    }
    void TearDown() override { testing::expect_resources_released(*desktop); }

    // Uses EXPECT and returns an empty id on failure because googletest's ASSERT macros need a
    // function that returns void. A failed capture is reported here and the test goes on.
    json::Uuid capture(bool clipboard_fallback = false) {
        CaptureRequest request;
        request.max_selection_characters = 18000;
        request.clipboard_fallback = clipboard_fallback;
        auto reply = worker->capture(request);
        EXPECT_TRUE(reply.has_value()) << reply.error().message;
        return reply ? reply->id : json::Uuid{};
    }
    ReplaceReply replace(std::string text, const json::Uuid& id,
                         bool clipboard_replacement = true) {
        return replace_selection(desktop->desktop(), worker->targets(), text, id,
                                 clipboard_replacement);
    }
    // Lists presses and releases alike, by key only, so one Ctrl+V gives four entries: control, V,
    // V, control.
    std::vector<std::uint16_t> keys_sent() const {
        std::vector<std::uint16_t> keys;
        for (const desktop::KeyInput& input : desktop->sent_inputs())
            keys.push_back(input.virtual_key);
        return keys;
    }

    std::shared_ptr<SimDesktop> desktop;
    std::unique_ptr<UiaWorker> worker;
};

// The flag tells whether the selection itself was replaced. It is false in the results made by
// copied, where the answer is only on the clipboard.
const ReplaceResult replaced{ReplaceMethod::ClipboardPaste, true,
                             "The selected text was replaced."};

ReplaceResult copied(const char* message) {
    return ReplaceResult{ReplaceMethod::ClipboardCopy, false, message};
}

TEST_F(ReplaceCopyTest, UnchangedSelectionIsPastedAndTheClipboardGivenBack) {
    const json::Uuid id = capture();
    const auto start = desktop->steady_now();
    auto reply = replace("new words", id);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, replaced);
    ASSERT_EQ(desktop->pastes().size(), 1u);
    EXPECT_EQ(desktop->pastes()[0].text, u"new words");
    EXPECT_EQ(desktop->selection_texts("body"), std::vector<std::u16string>{u"new words"});
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"user's clipboard");
    EXPECT_EQ(keys_sent(), (std::vector<std::uint16_t>{desktop::virtual_key::control, 'V', 'V',
                                                       desktop::virtual_key::control}));
    EXPECT_GE(desktop->steady_now() - start, 170ms);

    // The target stays remembered and can be replaced again.
    reply = replace("newer words", id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message,
              "The original selection changed; the answer was copied instead.");  // it now reads
                                                                                  // "new words"

    // An empty clipboard is empty again afterwards; every format saved whole
    // comes back byte for byte and in order, an image's too (the bitmap the
    // desktop renders from it is its own again).
    for (const std::vector<ClipboardEntrySpec>& before :
         {std::vector<ClipboardEntrySpec>{},
          std::vector<ClipboardEntrySpec>{entry(fmt::unicode_text, "mine"), entry(fmt::locale, "x"),
                                          named("DataObject", "x"), named("Ole Private Data", "x")},
          std::vector<ClipboardEntrySpec>{
              named("HTML Format", "<b>mine</b>"), entry(fmt::unicode_text, "mine"),
              entry(fmt::dib, "image bytes"), entry(fmt::bitmap, std::nullopt, false)}}) {
        testing::expect_resources_released(*desktop);
        SetUp();
        const json::Uuid again = capture();
        // Set after the capture, so that it is the replace that has to save and restore these
        // entries.
        desktop->set_clipboard(before);
        std::vector<std::pair<ClipboardFormat, std::vector<std::byte>>> saved;
        // Only formats with bytes are expected back, so the bitmap, which has none, is left out
        // and the image is represented by its dib entry.
        for (ClipboardFormat format : desktop->clipboard_formats()) {
            if (auto bytes = desktop->clipboard_bytes(format); bytes && !bytes->empty())
                saved.emplace_back(format, std::move(*bytes));
        }
        EXPECT_EQ(replace("new words", again), replaced);
        std::vector<std::pair<ClipboardFormat, std::vector<std::byte>>> after;
        // Lists a format without bytes too, with an empty value, so that an extra or emptied
        // format breaks the comparison with saved.
        for (ClipboardFormat format : desktop->clipboard_formats())
            after.emplace_back(format,
                               desktop->clipboard_bytes(format).value_or(std::vector<std::byte>{}));
        EXPECT_EQ(after, saved);
    }
}

// Each row has to end before a paste is attempted: the loop expects the answer on the clipboard,
// no key sent and no window brought forward.
TEST_F(ReplaceCopyTest, AnswerIsCopiedWhenPastingIsOffOrTheSelectionIsGoneOrChanged) {
    struct Case {
        const char* name;
        // Returns the id to replace, since the row decides whether there is a capture at all and
        // what changes after it.
        std::function<json::Uuid(ReplaceCopyTest&)> arrange;
        bool clipboard_replacement;
        const char* message;
    };
    const Case cases[] = {
        {"switched off", [](ReplaceCopyTest& t) { return t.capture(); }, false,
         "Automatic replacement is disabled; the answer was copied instead."},
        {"unknown selection id", [](ReplaceCopyTest&) { return json::Uuid::generate_v4(); }, true,
         "The original selection is no longer available; the answer was copied."},
        {"text edited since",
         [](ReplaceCopyTest& t) {
             const json::Uuid id = t.capture();
             // One letter short of the captured "old words": a near match is not enough.
             t.desktop->set_selection("body", {RangeSpec{"old word", {}}});
             return id;
         },
         true, "The original selection changed; the answer was copied instead."},
        {"now a password field",
         [](ReplaceCopyTest& t) {
             const json::Uuid id = t.capture();
             // The text is the same as captured, so comparing it would find no change. What has to
             // stop the paste is the sixth value, which makes the element a password field.
             t.desktop->add_element({"body",
                                     std::nullopt,
                                     10u,
                                     std::nullopt,
                                     "Body",
                                     true,
                                     {0, 40, 800, 600},
                                     true,
                                     {RangeSpec{"old words", {}}}});
             return id;
         },
         true, "The original selection changed; the answer was copied instead."},
        {"range unreadable",
         [](ReplaceCopyTest& t) {
             const json::Uuid id = t.capture();
             // Set after the capture, which has to read the text itself. A count of -1 keeps the
             // failure up until it is cleared, while a positive count ends it after that many
             // calls.
             t.desktop->fail({Call::GetText, "body", 0x80004005u, -1, {}});
             return id;
         },
         true, "The original selection changed; the answer was copied instead."},
        {"captured through IAccessible2, with nothing to compare",
         [](ReplaceCopyTest& t) {
             // The eighth value, false, takes the text pattern away, so the capture reads "hello"
             // from the IAccessible2 document. The clipboard fallback is off, so the text cannot
             // come from there.
             t.desktop->add_element({"body",
                                     std::nullopt,
                                     10u,
                                     std::nullopt,
                                     "Body",
                                     false,
                                     {0, 40, 800, 600},
                                     false,
                                     {RangeSpec{"old words", {}}}});
             return t.capture();
         },
         true, "The original selection changed; the answer was copied instead."},
    };
    for (const Case& c : cases) {
        SetUp();
        const json::Uuid id = c.arrange(*this);
        auto reply = replace("the answer", id, c.clipboard_replacement);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(*reply, copied(c.message)) << c.name;
        EXPECT_EQ(desktop->clipboard_unicode_text(), u"the answer") << c.name;
        EXPECT_TRUE(desktop->sent_inputs().empty()) << c.name;
        EXPECT_EQ(desktop->call_count(Call::SetForegroundWindow), 0u) << c.name;
        testing::expect_resources_released(*desktop);
    }

    // When even the copy fails, that failure is the reply.
    SetUp();
    // The unknown id below leads straight to the copy, and with -1 no retry of opening the
    // clipboard can succeed.
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, -1, {}});
    EXPECT_EQ(replace("the answer", json::Uuid::generate_v4()).error(),
              clipboard_unavailable_failure());
}

TEST_F(ReplaceCopyTest, ClipboardCaptureIsPastedAfterBringingTheWindowForward) {
    // UI Automation gives no text; IAccessible2 has nothing either; the clipboard does.
    desktop->add_element({"body",
                          std::nullopt,
                          10u,
                          std::nullopt,
                          "Body",
                          false,
                          {0, 40, 800, 600},
                          false,
                          {RangeSpec{"old words", {}}}});
    // Takes the document under it away as well, which leaves the clipboard as the one source;
    // capture(true) permits its use.
    desktop->accessibility().remove("client");
    const json::Uuid id = capture(true);
    EXPECT_EQ(worker->targets().find(id)->text, "old words");
    // The user has moved to the other window since the capture. Unless window 10 is brought
    // forward first, Ctrl+V would go to window 20.
    desktop->set_foreground(20);
    EXPECT_EQ(replace("new words", id), replaced);
    EXPECT_EQ(desktop->get_foreground_window(), 10u);
    // On this path bringing the window forward is enough: no control is given the focus and no
    // range is selected before the keys go out.
    EXPECT_EQ(desktop->call_count(Call::SetFocus), 0u);
    EXPECT_EQ(desktop->call_count(Call::Select), 0u);
    EXPECT_EQ(desktop->pastes().back().text, u"new words");
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"user's clipboard");
}

// Text that cannot be edited (page text, a document view) is never claimed
// replaced, whichever way it was captured: the answer is copied with the
// unavailable reply, and no key reaches the application.
TEST_F(ReplaceCopyTest, ReadOnlyTextIsNeverClaimedReplaced) {
    std::string script = notes_desktop;
    // 12 is the exact length of the text searched for, as 19 is for the text pattern below. If
    // either text changes, its length has to follow, or the JSON is cut in the wrong place.
    script.replace(script.find("\"self\": 100,"), 12, R"("self": 100, "readOnly": ["body"],)");
    for (bool through_clipboard : {false, true}) {
        SCOPED_TRACE(through_clipboard ? "captured through the clipboard" : "read through UIA");
        std::string arranged = script;
        // Without a text pattern the selection is there only to be copied.
        if (through_clipboard)
            arranged.replace(arranged.find("\"textPattern\": true"), 19, "\"textPattern\": false");
        desktop = test::load_desktop_script(arranged);
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
        // With the client left in place, the text could come from the IAccessible2 document
        // instead of the clipboard.
        if (through_clipboard)
            desktop->accessibility().remove("client");
        const json::Uuid id = capture(through_clipboard);
        auto reply = replace("the answer", id);
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(*reply, copied("Automatic replacement was unavailable; the answer was copied."));
        EXPECT_EQ(desktop->clipboard_unicode_text(), u"the answer");
        EXPECT_TRUE(desktop->pastes().empty());
        // The refusal comes before any move towards a paste, so the user's window order is left as
        // it was.
        EXPECT_EQ(desktop->call_count(Call::SetForegroundWindow), 0u);
        testing::expect_resources_released(*desktop);
    }
}

// A selection across paragraphs is captured as their ranges joined by line
// feeds; unchanged, it is compared the same way and replaced; a change in
// any paragraph but the first is a change too.
TEST_F(ReplaceCopyTest, SelectionJoinedFromSeveralRangesIsComparedWhole) {
    desktop->set_selection("body", {RangeSpec{"first paragraph", {}}, RangeSpec{"  ", {}},
                                    RangeSpec{"second paragraph", {}}});
    json::Uuid id = capture();
    // The middle range holds only white space and is dropped, so two lines remain and not three.
    // The replace below has to drop it in the same way, or an unchanged selection would look
    // changed.
    ASSERT_EQ(worker->targets().find(id)->text, "first paragraph\nsecond paragraph");
    EXPECT_EQ(replace("the answer", id), replaced);
    ASSERT_EQ(desktop->pastes().size(), 1u);
    EXPECT_EQ(desktop->pastes()[0].text, u"the answer");

    SetUp();
    desktop->set_selection("body",
                           {RangeSpec{"first paragraph", {}}, RangeSpec{"second paragraph", {}}});
    id = capture();
    desktop->set_selection(
        "body", {RangeSpec{"first paragraph", {}}, RangeSpec{"second paragraph edited", {}}});
    EXPECT_EQ(replace("the answer", id),
              copied("The original selection changed; the answer was copied instead."));
    EXPECT_TRUE(desktop->pastes().empty());
}

TEST_F(ReplaceCopyTest, FailedPasteSequenceCopiesTheAnswerInstead) {
    struct Case {
        const char* name;
        std::function<void(ReplaceCopyTest&)> arrange;
        // Whether any key input is recorded before the sequence gives up.
        bool keys_sent;
    };
    const Case cases[] = {
        {"a clipboard that cannot be saved whole",
         [](ReplaceCopyTest& t) {
             // The owner_display entry has no bytes to save. The paste is not begun, because this
             // clipboard could not be given back afterwards as it was.
             t.desktop->set_clipboard({entry(fmt::unicode_text, "mine"),
                                       entry(fmt::owner_display, std::nullopt, false)});
         },
         false},
        {"the clipboard held by another program",
         [](ReplaceCopyTest& t) {
             // Uses up all the tries of the paste's own opening and no more, so the copy that
             // follows can open the clipboard. With -1 the copy would fail as well.
             t.desktop->fail({Call::OpenClipboard, std::nullopt, 5u, clipboard_open_attempts, {}});
         },
         false},
        {"the control refuses the focus",
         [](ReplaceCopyTest& t) {
             // Fails once. Without the focus on the captured control, the keys could land in
             // another control of the same window.
             t.desktop->fail({Call::SetFocus, "body", 0x80070005u, 1, {}});
         },
         false},
        {"the target cannot be brought to the front",
         [](ReplaceCopyTest& t) {
             // Another window is put in front so that the target has to be brought forward, which
             // is the step that then fails.
             t.desktop->set_foreground(20);
             t.desktop->fail({Call::SetForegroundWindow, std::nullopt, 1u, 1, {}});
         },
         false},
        {"the keys are refused",
         [](ReplaceCopyTest& t) {
             // Arms the failure from inside the key sequence rather than ahead of it. This is the
             // one row in which key input is recorded, and V is still not among it.
             t.desktop->before_call(Call::SendInput, 1, [&t] {
                 t.desktop->fail({Call::SendInput, std::nullopt, 5u, 1, {}});
             });
         },
         true},
    };
    for (const Case& c : cases) {
        SetUp();
        const json::Uuid id = capture();
        c.arrange(*this);
        auto reply = replace("the answer", id);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(*reply, copied("Automatic replacement was unavailable; the answer was copied."))
            << c.name;
        EXPECT_EQ(desktop->clipboard_unicode_text(), u"the answer") << c.name;
        // After a failed paste the earlier clipboard does not come back: the answer stands there
        // alone, also in the row that began with an owner_display entry.
        EXPECT_EQ(desktop->clipboard_formats(), std::vector<ClipboardFormat>{fmt::unicode_text})
            << c.name;
        EXPECT_TRUE(desktop->pastes().empty()) << c.name;
        EXPECT_EQ(!desktop->sent_inputs().empty(), c.keys_sent) << c.name;
        // No Ctrl+V ever goes to another window.
        for (const desktop::KeyInput& input : desktop->sent_inputs())
            EXPECT_NE(input.virtual_key, 'V') << c.name;
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ReplaceCopyTest, WhatAnotherProgramCopiesDuringThePasteIsKept) {
    const json::Uuid id = capture();
    // Just after Ctrl+V went out, someone copies something.
    desktop->before_call(Call::SendInput, 3,
                         [this] { desktop->set_clipboard({entry(fmt::unicode_text, "theirs")}); });
    EXPECT_EQ(replace("new words", id), replaced);
    EXPECT_EQ(desktop->pastes().back().text, u"new words");
    // Putting the saved clipboard back here would wipe out the newer copy, so the restore has to
    // notice that the clipboard no longer holds the answer.
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"theirs");
}

// The user's clipboard comes back only after the application has read the
// answer, however late within the bound; an application that reads later,
// or never, finds the answer there, never the earlier clipboard, and the
// reply says the answer was copied.
TEST_F(ReplaceCopyTest, EarlierClipboardComesBackOnlyAfterThePasteWasRead) {
    struct Case {
        // Becomes the onPaste value of the process in the script: a delay before it reads the
        // clipboard, or no reading at all.
        const char* on_paste;
        bool read_in_time;
    };
    // A read after 2800 ms is still in time and one after 3600 ms is not, so the bound lies
    // between the two.
    const Case cases[] = {
        {R"({"delayMs": 450})", true},
        {R"({"delayMs": 2800})", true},
        {R"({"delayMs": 3600})", false},
        {R"({"action": "ignore"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_paste);
        std::string script = notes_desktop;
        const std::string notes = R"({"id": 200, "image": "C:\\Apps\\notes.exe"})";
        const auto at = script.find(notes);
        // Calling replace with npos would throw, so this stops with a plain failure if the process
        // entry in the script no longer matches.
        ASSERT_NE(at, std::string::npos);
        script.replace(
            at, notes.size(),
            std::string(R"({"id": 200, "image": "notes.exe", "onPaste": )") + c.on_paste + "}");
        desktop = test::load_desktop_script(script);
        worker = std::make_unique<UiaWorker>(desktop->desktop(), 100);
        ASSERT_TRUE(worker->init().has_value());
        const json::Uuid id = capture();
        const auto start = desktop->steady_now();
        auto reply = replace("new words", id);
        const auto took = desktop->steady_now() - start;
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        if (c.read_in_time) {
            EXPECT_EQ(*reply, replaced);
            ASSERT_EQ(desktop->pastes().size(), 1u);
            EXPECT_EQ(desktop->pastes()[0].text, u"new words");
            EXPECT_EQ(desktop->clipboard_unicode_text(), u"user's clipboard");
            EXPECT_LT(took, 3s + paste_read_grace);
        } else {
            EXPECT_EQ(*reply,
                      copied("Automatic replacement was unavailable; the answer was copied."));
            EXPECT_EQ(desktop->clipboard_unicode_text(), u"new words");
            // An application that ignores the paste looks the same as one that is slow to read, so
            // both cost the whole bound.
            EXPECT_GE(took, paste_read_bound);
            EXPECT_LT(took, paste_read_bound + 200ms);
            // The bound is no shorter than 2800 ms, so one more second passes 3600 ms: the late
            // read happens now and has to find the answer.
            desktop->advance(1s);
            for (const desktop::sim::PasteRecord& paste : desktop->pastes())
                EXPECT_EQ(paste.text, u"new words");
        }
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ReplaceCopyTest, SeventeenthCaptureEvictsTheFirst) {
    std::vector<json::Uuid> ids;
    // The selection stays the same throughout, yet each capture takes an entry of its own.
    // Seventeen with one evicted leaves 16.
    for (int i = 0; i < 17; ++i)
        ids.push_back(capture());
    EXPECT_EQ(worker->targets().size(), CaptureTargets::capacity);
    // This only copies, so the selection still reads "old words" and the next id can be pasted.
    EXPECT_EQ(replace("x", ids[0])->message,
              "The original selection is no longer available; the answer was copied.");
    EXPECT_EQ(replace("new words", ids[1]), replaced);
}

TEST_F(ReplaceCopyTest, CopyPutsTheTextAloneOnTheClipboard) {
    desktop->set_clipboard(
        {entry(fmt::dib, "image bytes"), entry(fmt::bitmap, std::nullopt, false)});
    // The emoji takes four bytes in UTF-8 and a surrogate pair in UTF-16. Five units before it,
    // two for it and three after it make ten, and with the closing zero that is 22 bytes.
    ASSERT_TRUE(put_clipboard_text(desktop->desktop(), "copy \xF0\x9F\x98\x80 me").has_value());
    EXPECT_EQ(desktop->clipboard_formats(), std::vector<ClipboardFormat>{fmt::unicode_text});
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"copy \xD83D\xDE00 me");
    EXPECT_EQ(desktop->clipboard_bytes(fmt::unicode_text)->size(),
              (10u + 1u) * 2u);  // with its terminating zero

    // Held by another program for all eleven tries (50 ms), or for ten of them.
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, clipboard_open_attempts, {}});
    const auto start = desktop->steady_now();
    EXPECT_EQ(put_clipboard_text(desktop->desktop(), "x").error(), clipboard_unavailable_failure());
    // Eleven tries have ten pauses between them, which fits 5 ms for each pause and none after the
    // last try.
    EXPECT_EQ(desktop->steady_now() - start, 50ms);
    // Ten failures leave the eleventh try to succeed. The eleven set before were used up by the
    // call above, so the two counts do not add up.
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, clipboard_open_attempts - 1, {}});
    EXPECT_TRUE(put_clipboard_text(desktop->desktop(), "x").has_value());

    // Emptying or writing fails: the clipboard is still closed.
    desktop->fail({Call::SetClipboardData, std::nullopt, 5u, 1, {}});
    EXPECT_EQ(put_clipboard_text(desktop->desktop(), "y").error(), clipboard_unavailable_failure());
    desktop->fail({Call::EmptyClipboard, std::nullopt, 5u, 1, {}});
    EXPECT_EQ(put_clipboard_text(desktop->desktop(), "y").error(), clipboard_unavailable_failure());
}

// Goes through the runtime's backend instead of calling the functions directly, so the id of a
// capture has to stay known across separate requests.
TEST(ReplaceCopyThroughTheRuntime, WorkerServesReplaceAndCopyBetweenCaptures) {
    auto desktop = test::load_desktop_script(notes_desktop);
    auto runtime = SelectionRuntime::start(desktop->desktop());
    ASSERT_TRUE(runtime.has_value());
    domain::CapturePreferences preferences;
    auto captured = (*runtime)->capture(preferences, false, MouseGesture{}, 0);
    ASSERT_TRUE(captured.has_value()) << captured.error().message;
    SelectionBackend& backend = (*runtime)->backend();

    // Comes first because it only copies: the selection and the remembered target are left alone,
    // and the same id can be pasted next.
    auto off = backend.replace_selection("the answer", captured->context.id, false);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->message, "Automatic replacement is disabled; the answer was copied instead.");
    EXPECT_EQ(backend.replace_selection("new words", captured->context.id, true), replaced);
    EXPECT_EQ(desktop->pastes().back().text, u"new words");

    ASSERT_TRUE(backend.copy_text("copied text").has_value());
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"copied text");
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, -1, {}});
    EXPECT_EQ(backend.copy_text("x").error(), clipboard_unavailable_failure());
    // The failure set with -1 lasts until it is cleared. There is no fixture here, so the test
    // checks the released resources itself.
    desktop->clear_failures();
    testing::expect_resources_released(*desktop);
}

}  // namespace
}  // namespace velnara::capture
