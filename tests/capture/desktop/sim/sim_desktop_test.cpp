/*
 * Tests the simulated desktop itself, since other capture tests rely on its behaviour. Most tests
 * load one script with two applications, then send keys or make desktop calls and look at the
 * clipboard, the counters or the recorded pastes. Application reactions follow a virtual clock
 * that moves when a test sleeps or advances it, so delays can be checked to the millisecond. A
 * blocked call is the exception: it holds its thread in real time, and that test measures it with
 * the steady clock.
 */
#include "capture/desktop/sim/sim_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velnara::desktop::sim {
namespace {

using namespace std::chrono_literals;

// Process 200 copies its selection 40 ms after the key and pastes at once, while process 300
// ignores copying. The clipboard starts with "before", so a copy or paste shows up as a change of
// text.
constexpr char notes_script[] = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe",
                 "onCopy": {"delayMs": 40}, "onPaste": {"action": "paste"}},
                {"id": 300, "image": "C:\\Apps\\mute.exe", "onCopy": {"action": "ignore"}}],
  "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [0, 0, 800, 600]},
              {"handle": 20, "process": 300, "title": "Mute", "rect": [0, 0, 300, 300]}],
  "elements": [{"id": "body", "window": 10, "textPattern": true, "rect": [0, 0, 800, 600],
                "selection": [{"text": "copied words"}]}],
  "foreground": 10,
  "focus": "body",
  "clipboard": [{"format": 13, "text": "before"}]
})";

// The error text is read only if the check fails, because the streamed message is evaluated only
// then.
std::shared_ptr<SimDesktop> notes() {
    auto desktop = SimDesktop::from_script(notes_script);
    EXPECT_TRUE(desktop.has_value()) << desktop.error();
    return *desktop;
}

// Control goes down before the key and comes up after it, so the key arrives as a chord. The
// function returns void because ASSERT_TRUE needs that, and a failure here leaves this helper
// only, not the calling test.
void press_ctrl(SimDesktop& desktop, std::uint16_t key) {
    for (KeyInput input :
         {KeyInput{virtual_key::control, 0, false, false}, KeyInput{key, 0, false, false},
          KeyInput{key, 0, true, false}, KeyInput{virtual_key::control, 0, true, false}}) {
        ASSERT_TRUE(desktop.send_input(input).has_value());
    }
}

TEST(SimDesktopScript, RefusesWhatItDoesNotKnow) {
    struct Case {
        const char* script;
        const char* message_part;
    };
    // Each message part names the offending field, value or missing key, so a script refused for
    // some other reason does not pass. The fifth entry gives both "format" and "name", which
    // exclude each other.
    const Case cases[] = {
        {R"({"windowz": []})", "unknown field `windowz`"},
        {R"({"failures": [{"call": "get_everything"}]})", "unknown variant `get_everything`"},
        {R"({"failures": [{"call": "get_text", "code": "0xZZ"}]})", "invalid failure code"},
        {R"({"windows": [{"handle": 1}]})", "missing field `process`"},
        {R"({"clipboard": [{"format": 13, "name": "PNG"}]})", "either \"format\" or \"name\""},
        {R"({"clipboard": [{"name": "PNG", "hex": "0g"}]})", "invalid hex"},
    };
    for (const Case& c : cases) {
        auto desktop = SimDesktop::from_script(c.script);
        // This must stop the test, since error() may be read only when loading has failed.
        ASSERT_FALSE(desktop.has_value()) << c.script;
        EXPECT_NE(desktop.error().find(c.message_part), std::string::npos) << desktop.error();
    }
}

TEST(SimDesktopScript, ExampleScriptLoads) {
    auto desktop = SimDesktop::from_script_file(VELNARA_SOURCE_DIR
                                                "/src/capture/desktop/sim/example_desktop.json");
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    EXPECT_EQ((*desktop)->get_foreground_window(), 10u);
    EXPECT_EQ((*desktop)->clipboard_unicode_text(), u"what was copied before");
}

// A failure rule matches one call and one target and is used up by matching calls alone. With a
// count of 2, the first and third calls below fail; the call for process 300 between them does not
// use up the rule.
TEST(SimDesktopFailures, ChosenCodeForChosenTargetAndCount) {
    auto desktop = notes();
    desktop->fail({Call::OpenProcess, "200", 0x1234u, 2, 0ms});
    EXPECT_EQ(desktop->open_process(200, ProcessAccess::QueryLimitedInformation).error(),
              Win32Error{0x1234});
    // Another target is untouched.
    auto other = desktop->open_process(300, ProcessAccess::QueryLimitedInformation);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(desktop->close_handle(*other).has_value());
    EXPECT_EQ(desktop->open_process(200, ProcessAccess::QueryLimitedInformation).error(),
              Win32Error{0x1234});
    // Two calls used the rule up.
    auto third = desktop->open_process(200, ProcessAccess::QueryLimitedInformation);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(desktop->close_handle(*third).has_value());
    // Both successful opens were closed, and the failed ones left no handle behind.
    EXPECT_EQ(desktop->open_process_handles(), 0u);
    // Failed calls count too: three for process 200 and one for process 300.
    EXPECT_EQ(desktop->call_count(Call::OpenProcess), 4u);
}

TEST(SimDesktopApps, CopyHappensAfterItsDelayOnTheVirtualClock) {
    auto desktop = notes();
    const std::uint32_t before = desktop->get_clipboard_sequence_number();
    press_ctrl(*desktop, 'C');
    // One millisecond short of the scripted 40, so nothing may have changed yet. The further 1 ms
    // below reaches the delay exactly.
    desktop->sleep_for(39ms);
    EXPECT_EQ(desktop->get_clipboard_sequence_number(), before);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
    desktop->sleep_for(1ms);
    EXPECT_NE(desktop->get_clipboard_sequence_number(), before);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"copied words");
}

TEST(SimDesktopApps, IgnoringAndRepeatedCopies) {
    auto desktop = notes();
    desktop->set_foreground(20);
    const std::uint32_t before = desktop->get_clipboard_sequence_number();
    press_ctrl(*desktop, 'C');
    // Far beyond any delay in the script, so an unchanged sequence number means the copy was
    // ignored, not merely late.
    desktop->advance(5s);
    EXPECT_EQ(desktop->get_clipboard_sequence_number(), before);

    // Adding process 200 again replaces its behaviour, while window 10 still belongs to it. The
    // new copy writes "again" instead of the selection, without delay, three times at 50 ms
    // intervals: at 0, 50 and 100 ms.
    desktop->add_process(
        {200, "C:\\Apps\\notes.exe", CopyBehaviour{CopyAction::Copy, "again", 0, 3, 50}, {}});
    desktop->set_foreground(10);
    press_ctrl(*desktop, 'C');
    // Read without moving the clock, because a delay of 0 makes the first copy happen during the
    // key press.
    const std::uint32_t first = desktop->get_clipboard_sequence_number();
    EXPECT_NE(first, before);
    desktop->advance(50ms);
    const std::uint32_t second = desktop->get_clipboard_sequence_number();
    EXPECT_NE(second, first);
    desktop->advance(50ms);
    // Compared with the second number, not the first, to show that the third write happened. The
    // text is the same each time, so only the sequence number can tell the writes apart.
    EXPECT_NE(desktop->get_clipboard_sequence_number(), second);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"again");
}

TEST(SimDesktopApps, CopyWaitsWhileTheClipboardIsHeld) {
    auto desktop = notes();
    // The test holds the clipboard itself. The copy falls due at 40 ms, yet at 100 ms the old text
    // is still there; it is put off rather than dropped, and lands within 5 ms of the close.
    ASSERT_TRUE(desktop->open_clipboard(0).has_value());
    press_ctrl(*desktop, 'C');
    desktop->advance(100ms);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
    ASSERT_TRUE(desktop->close_clipboard().has_value());
    desktop->advance(5ms);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"copied words");
}

// The clock is not moved, as the scripted paste has no delay. The paste is recorded and also
// replaces the selected text in the element.
TEST(SimDesktopApps, PasteWritesTheClipboardTextOverTheSelection) {
    auto desktop = notes();
    press_ctrl(*desktop, 'V');
    ASSERT_EQ(desktop->pastes().size(), 1u);
    EXPECT_EQ(desktop->pastes()[0].text, u"before");
    EXPECT_EQ(desktop->selection_texts("body"), std::vector<std::u16string>{u"before"});
}

TEST(SimDesktopClipboard, OwnershipOfMemoryAndTheOpenClipboard) {
    auto desktop = notes();
    auto handed = desktop->global_alloc(global_alloc_flags::moveable, 4);
    auto kept = desktop->global_alloc(global_alloc_flags::moveable, 4);
    ASSERT_TRUE(handed && kept);
    // A block counts as leaked while it is neither freed nor handed to the clipboard, so both
    // count for now.
    EXPECT_EQ(desktop->leaked_global_blocks(), 2u);

    // Only the thread that opened the clipboard may use it.
    ASSERT_TRUE(desktop->open_clipboard(0).has_value());
    // The second thread gets two different errors: opening is denied because another thread holds
    // the clipboard, while emptying fails because this thread has not opened it. Joining at once
    // keeps the holder's next calls from overlapping these.
    std::thread([&] {
        EXPECT_EQ(desktop->open_clipboard(0).error(), win32_error::access_denied);
        EXPECT_EQ(desktop->empty_clipboard().error(), win32_error::clipboard_not_open);
    }).join();
    ASSERT_TRUE(desktop->empty_clipboard().has_value());
    ASSERT_TRUE(desktop->set_clipboard_data(clipboard_format::locale, *handed).has_value());
    ASSERT_TRUE(desktop->close_clipboard().has_value());
    EXPECT_FALSE(desktop->clipboard_is_open());
    EXPECT_EQ(desktop->leaked_global_blocks(), 1u);  // the clipboard owns the handed block
    // Freeing must fail, since setting the data passed ownership of the block to the clipboard.
    // The block that was kept still belongs to the test and has to be freed here.
    EXPECT_FALSE(desktop->global_free(*handed).has_value());
    EXPECT_TRUE(desktop->global_free(*kept).has_value());
    EXPECT_EQ(desktop->leaked_global_blocks(), 0u);
}

TEST(SimDesktopClipboard, OleSnapshotRestoresAndIsCounted) {
    auto desktop = notes();
    desktop->set_clipboard({{clipboard_format::unicode_text, {}, "saved", {}, true, {}},
                            {clipboard_format::bitmap, {}, {}, {}, false, {}}});
    // Taking a snapshot before OLE is initialised fails, so the order of these calls matters.
    EXPECT_EQ(desktop->ole_get_clipboard().error(), hresult::co_e_not_initialized);
    ASSERT_EQ(desktop->ole_initialize(), hresult::s_ok);
    auto snapshot = desktop->ole_get_clipboard();
    ASSERT_TRUE(snapshot && *snapshot);
    // Replaces the contents after the snapshot; otherwise the later checks would pass even if
    // nothing had been restored.
    desktop->set_clipboard({{clipboard_format::unicode_text, {}, "other", {}, true, {}}});
    EXPECT_EQ(desktop->ole_set_clipboard(*snapshot), hresult::s_ok);
    EXPECT_EQ(desktop->ole_flush_clipboard(), hresult::s_ok);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"saved");
    EXPECT_EQ(
        desktop->clipboard_formats(),
        (std::vector<ClipboardFormat>{clipboard_format::unicode_text, clipboard_format::bitmap}));
    // The balance is initialisations less uninitialisations: the refused snapshot did not change
    // it, and one call is still open until the next line.
    EXPECT_EQ(desktop->ole_initialize_balance(), 1);
    desktop->ole_uninitialize();
    EXPECT_EQ(desktop->ole_initialize_balance(), 0);
}

TEST(SimDesktopFailures, BlockedCallHoldsInRealTimeUntilReleased) {
    auto desktop = notes();
    // With no code given, the rule only holds the call and does not make it fail. The 10 s is the
    // longest hold if nobody releases it.
    desktop->fail({Call::GetForegroundWindow, std::nullopt, std::nullopt, 1, 10s});
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        // Waits until the call has been counted, which happens before it is held, so that the
        // release cannot come too early.
        while (desktop->call_count(Call::GetForegroundWindow) == 0)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        desktop->release_blocked_calls();
    });
    EXPECT_EQ(desktop->get_foreground_window(), 10u);  // held, then it goes ahead
    releaser.join();
    const auto held = std::chrono::steady_clock::now() - start;
    // The lower bound holds because the release comes at least 50 ms after the call began. The
    // upper bound, below the 10 s limit, shows that the release ended the hold and not the limit.
    EXPECT_GE(held, 50ms);
    EXPECT_LT(held, 9s);
}

}  // namespace
}  // namespace velnara::desktop::sim
