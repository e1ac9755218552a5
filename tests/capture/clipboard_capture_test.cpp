/*
 * Exercises the capture that copies a selection through the clipboard: save the clipboard, send
 * Ctrl+C to the target, wait for the sequence number to change, read the text and put the saved
 * content back. A simulated desktop supplies the applications, the clipboard and the clock, so
 * durations can be compared exactly. Tests break one step with fail, or act at a chosen moment
 * with before_call, whose index counts from zero. Most call the worker directly; those about the
 * helper thread or late copies go through run_clipboard_capture. Loops call SetUp again for a
 * fresh desktop and check its released resources themselves, as TearDown sees only the last one.
 */
#include "capture/clipboard_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "capture/capture_failures.hpp"
#include "capture/desktop/sim/sim_desktop.hpp"
#include "sim_resources.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using namespace std::chrono_literals;
using desktop::ClipboardFormat;
using desktop::sim::Call;
using desktop::sim::ClipboardEntrySpec;
using desktop::sim::SimDesktop;
using domain::CaptureDiagnostic;
using domain::ClipboardPhase;
using Reason = domain::SelectionUnavailableReason;
namespace fmt = desktop::clipboard_format;

// Notes (window 10) copies its selection 30 ms after Ctrl+C; Mute (window 20)
// ignores the keys.
constexpr char desktop_script[] = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"},
                {"id": 300, "image": "C:\\Apps\\mute.exe", "onCopy": {"action": "ignore"}}],
  "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [0, 0, 800, 600]},
              {"handle": 20, "process": 300, "title": "Mute", "rect": [0, 0, 300, 300]}],
  "elements": [{"id": "body", "window": 10, "rect": [0, 0, 800, 600], "selection": [{"text": "copied words"}]}],
  "foreground": 10,
  "focus": "body"
})";

ClipboardEntrySpec text_entry(ClipboardFormat format, std::string text) {
    ClipboardEntrySpec e;
    e.format = format;
    e.text = std::move(text);
    return e;
}

ClipboardEntrySpec hex_entry(ClipboardFormat format, std::string hex) {
    ClipboardEntrySpec e;
    e.format = format;
    e.hex = std::move(hex);
    return e;
}

// The optional size lets an entry declare a large block while the script holds hardly any bytes.
ClipboardEntrySpec named_entry(std::string name, std::string hex,
                               std::optional<std::uint64_t> size = std::nullopt) {
    ClipboardEntrySpec e;
    e.name = std::move(name);
    e.hex = std::move(hex);
    e.size = size;
    return e;
}

// A handle that is no global memory block (bitmaps, metafiles).
ClipboardEntrySpec handle_entry(ClipboardFormat format) {
    ClipboardEntrySpec e;
    e.format = format;
    // Such an entry has no bytes that could be locked and copied, so a snapshot must either leave
    // it to be synthesized again or refuse the clipboard.
    e.global_memory = false;
    return e;
}

// Equality covers the format and its bytes; compared as vectors, two lists must also agree in the
// order of the formats.
struct SavedFormat {
    ClipboardFormat format = 0;
    std::vector<std::byte> bytes;
    friend bool operator==(const SavedFormat&, const SavedFormat&) = default;
};

// Reads the simulated clipboard directly and not through the API under test, so looking at it adds
// nothing to the call counts the tests check.
std::vector<SavedFormat> contents(const SimDesktop& desktop) {
    std::vector<SavedFormat> out;
    for (ClipboardFormat f : desktop.clipboard_formats())
        out.push_back({f, *desktop.clipboard_bytes(f)});
    return out;
}

std::shared_ptr<SimDesktop> make_desktop() {
    return test::load_desktop_script(desktop_script);
}

class ClipboardCaptureTest : public ::testing::Test {
  protected:
    // Several tests call this again in mid-test. That replaces the desktop with a new one without
    // faults, hooks, sent keys or call counts from before.
    void SetUp() override { desktop = make_desktop(); }
    void TearDown() override { testing::expect_resources_released(*desktop); }

    // Runs the worker on the test's own thread, without the helper thread that
    // run_clipboard_capture starts. Window 10 is the foreground window of the script, as the
    // target has to be.
    ClipboardCaptureResult capture(bool without_preservation = false,
                                   desktop::WindowHandle target = 10) {
        return clipboard_capture_worker(desktop->desktop(), target, without_preservation);
    }
    // Measures on the simulated clock, which moves with the pauses of the code under test and not
    // with the speed of the machine.
    std::chrono::nanoseconds elapsed_during(const std::function<void()>& work) {
        const auto start = desktop->steady_now();
        work();
        return desktop->steady_now() - start;
    }

    std::shared_ptr<SimDesktop> desktop;
};

TEST_F(ClipboardCaptureTest, ClipboardIsBackByteForByte) {
    struct Case {
        const char* name;
        std::vector<ClipboardEntrySpec> clipboard;
        std::vector<ClipboardFormat> not_restored;  // what Windows synthesizes again by itself
    };
    // In the image case the bitmap is a bare handle that Windows derives from the device
    // independent bitmap. The capture saves that one and leaves the handle out, so the comparison
    // drops it as well.
    const Case cases[] = {
        {"empty clipboard", {}, {}},
        {"text with registered formats",
         {text_entry(fmt::unicode_text, "before"), text_entry(fmt::text, "before"),
          hex_entry(fmt::locale, "09040000"), named_entry("HTML Format", "3c623e783c2f623e"),
          named_entry("Custom Private", "00ff00ff")},
         {}},
        {"browser image with synthesized bitmap",
         {hex_entry(fmt::dib, "28000000aabbccdd"), named_entry("PNG", "89504e470d0a1a0a"),
          handle_entry(fmt::bitmap)},
         {fmt::bitmap}},
    };
    for (const Case& c : cases) {
        SetUp();
        desktop->set_clipboard(c.clipboard);
        // Taken before the capture runs, since afterwards the clipboard holds whatever the restore
        // produced.
        std::vector<SavedFormat> expected;
        for (const SavedFormat& f : contents(*desktop)) {
            if (std::ranges::find(c.not_restored, f.format) == c.not_restored.end())
                expected.push_back(f);
        }
        auto result = capture();
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->text, "copied words") << c.name;
        EXPECT_FALSE(result->warning.has_value()) << c.name;
        EXPECT_EQ(contents(*desktop), expected) << c.name;
        // The next round replaces this desktop, so a leak in it would otherwise go unnoticed.
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ClipboardCaptureTest, UnsavableClipboardIsRefusedBeforeAnyKeyUnlessPreservationIsWaived) {
    // The entries are one byte each and have different names, so it is their number and not their
    // size that gets the clipboard refused.
    std::vector<ClipboardEntrySpec> sixty_five;
    for (int i = 0; i < 65; ++i)
        sixty_five.push_back(named_entry("Custom " + std::to_string(i), "01"));
    struct Case {
        const char* name;
        std::function<void(SimDesktop&)> arrange;
        std::optional<std::string> native_code;
        // Rows with this set run a second time on a fresh desktop with preservation waived, where
        // the same clipboard must be captured and restored through OLE.
        bool also_through_ole;
    };
    const Case cases[] = {
        {"65 formats", [&](SimDesktop& d) { d.set_clipboard(sixty_five); }, std::nullopt, true},
        {"only formats Windows synthesizes",
         [](SimDesktop& d) {
             // Windows can make either metafile format from the other, so neither is a source that
             // could be saved as bytes.
             d.set_clipboard({handle_entry(fmt::enh_metafile), handle_entry(fmt::metafile_pict)});
         },
         std::nullopt, true},
        {"bitmap without a saved image",
         [](SimDesktop& d) {
             // The text could be saved, but no device independent bitmap stands beside the handle,
             // so the picture would be lost. One such format is enough to refuse the whole
             // clipboard.
             d.set_clipboard({text_entry(fmt::unicode_text, "x"), handle_entry(fmt::bitmap)});
         },
         std::nullopt, true},
        {"registered format whose data cannot be fetched",
         [](SimDesktop& d) {
             d.set_clipboard(
                 {text_entry(fmt::unicode_text, "x"), named_entry("Shell IDList", "0102")});
             // Faults are matched by the format number as text, so the name is registered first to
             // learn its number. Only this format then fails; the text next to it can still be
             // fetched.
             auto id = d.register_clipboard_format(u"Shell IDList");
             d.fail({Call::GetClipboardData, std::to_string(*id), 0u, -1, {}});
         },
         std::nullopt, true},
        {"clipboard held by another program",
         [](SimDesktop& d) {
             d.set_clipboard({text_entry(fmt::unicode_text, "x")});
             d.fail({Call::OpenClipboard, std::nullopt, 5u, 1, {}});
         },
         "0x80070005", false},
        {"enumeration breaks off",
         [](SimDesktop& d) {
             d.set_clipboard({text_entry(fmt::unicode_text, "x")});
             // Error 1418 is 0x58A and is reported as it stands, whereas error 5 from
             // OpenClipboard comes back in its HRESULT form, 0x80070005.
             d.fail({Call::EnumClipboardFormats, std::nullopt, 1418u, 1, {}});
         },
         "0x0000058A", false},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange(*desktop);
        const auto before = contents(*desktop);
        // A write raises this number even when the same content is put back, so an equal number
        // afterwards proves the clipboard was not written at all.
        const auto sequence = desktop->get_clipboard_sequence_number();
        auto result = capture();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().reason, Reason::ClipboardUnavailable) << c.name;
        EXPECT_EQ(result.error().message, clipboard_refusal_message) << c.name;
        EXPECT_EQ(result.error().diagnostic,
                  (CaptureDiagnostic{ClipboardPhase::Snapshot, c.native_code}))
            << c.name;
        // The refusal has to come before the first key, because a copy in the target would
        // overwrite content that cannot be put back.
        EXPECT_TRUE(desktop->sent_inputs().empty()) << c.name;
        EXPECT_EQ(desktop->get_clipboard_sequence_number(), sequence) << c.name;
        EXPECT_EQ(contents(*desktop), before) << c.name;
        testing::expect_resources_released(*desktop);

        if (!c.also_through_ole)
            continue;
        // Without preservation the clipboard is saved and put back through OLE.
        SetUp();
        // Arranged anew, so the faults apply here too. The OLE save succeeds although fetching the
        // registered format keeps failing.
        c.arrange(*desktop);
        const auto ole_before = contents(*desktop);
        auto saved = capture(true);
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
        EXPECT_EQ(saved->text, "copied words") << c.name;
        EXPECT_FALSE(saved->warning.has_value()) << c.name;
        EXPECT_EQ(contents(*desktop), ole_before) << c.name;
        // One call shows that the content came back through OLE and at the first attempt.
        EXPECT_EQ(desktop->call_count(Call::OleSetClipboard), 1u) << c.name;
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ClipboardCaptureTest, OversizedClipboardIsRefusedWithoutCopyingIt) {
    // The declared size of the second entry uses up the whole allowance by itself, and the bytes
    // of the text before it push the total over.
    desktop->set_clipboard(
        {text_entry(fmt::unicode_text, "x"), named_entry("Big", "", max_snapshot_bytes)});
    auto result = capture();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, clipboard_refusal_message);
    EXPECT_EQ(result.error().diagnostic,
              (CaptureDiagnostic{ClipboardPhase::Snapshot, std::nullopt}));
    EXPECT_TRUE(desktop->sent_inputs().empty());
    EXPECT_EQ(desktop->call_count(Call::GlobalLock), 1u);  // only the small text was copied
}

TEST_F(ClipboardCaptureTest, WithoutPreservationAFailedSaveBecomesAWarning) {
    // The format snapshot cannot open the clipboard and OLE cannot read it
    // either: the text is still captured, and the first error is reported.
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, 1, {}});
    // Both faults fire once, so the later open that reads the copied text works. The warning still
    // carries the 0x80070005 of the first failure and not this OLE code.
    desktop->fail({Call::OleGetClipboard, std::nullopt, 0x800401D0u, 1, {}});
    auto result = capture(true);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
    ASSERT_TRUE(result->warning.has_value());
    EXPECT_EQ(result->warning->message,
              "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [snapshot (0x80070005)]。");
    EXPECT_EQ(result->warning->diagnostic,
              (CaptureDiagnostic{ClipboardPhase::Snapshot, "0x80070005"}));
    EXPECT_EQ(desktop->clipboard_unicode_text(),
              u"copied words");  // nothing was saved, nothing put back

    // OLE does not start at all: its own phase is named.
    SetUp();
    // Code 0 is a failure without a native code. It makes the format snapshot give up, which sends
    // the capture on to OLE.
    desktop->fail({Call::GetClipboardData, std::nullopt, 0u, 1, {}});
    desktop->set_clipboard({named_entry("Custom", "01")});
    desktop->fail({Call::OleInitialize, std::nullopt, 0x8007000Eu, 1, {}});
    result = capture(true);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->warning->message,
              "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [oleInitialize (0x8007000E)]。");

    // An empty clipboard seen through OLE is emptied again afterwards.
    SetUp();
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, 1, {}});
    result = capture(true);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->warning.has_value());
    // An empty clipboard is a saved state like any other: the copied words are removed instead of
    // being left behind.
    EXPECT_TRUE(desktop->clipboard_formats().empty());
}

TEST_F(ClipboardCaptureTest, ApplicationIgnoringTheKeysTimesOutAndTheClipboardIsLeftAlone) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    // The target must be in the foreground, or the capture would end as stale before any key is
    // sent.
    desktop->set_foreground(20);
    ClipboardCaptureResult result;
    const auto took = elapsed_during([&] { result = capture(false, 20); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, Reason::TimedOut);
    EXPECT_EQ(result.error().message,
              "The focused application did not provide selected text in time.");
    EXPECT_EQ(result.error().diagnostic,
              (CaptureDiagnostic{ClipboardPhase::WaitForUpdate, std::nullopt}));
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
    // No read while the clipboard never changed, and nothing to put back:
    // only the open to save, and the clipboard keeps its owner's content.
    EXPECT_EQ(desktop->call_count(Call::OpenClipboard), 1u);
    EXPECT_EQ(desktop->call_count(Call::EmptyClipboard), 0u);
    // The wait itself lasts 1200 ms. The upper bound leaves 100 ms for the pauses between the keys
    // and the last poll.
    EXPECT_GE(took, 1200ms);
    EXPECT_LT(took, 1300ms);
    // Ctrl down, C down, C up, Ctrl up.
    const auto inputs = desktop->sent_inputs();
    ASSERT_EQ(inputs.size(), 4u);
    // The third field is true when a key is released. The fourth is true when the second field
    // carries a character in place of a virtual key, which is not the case here.
    EXPECT_EQ(inputs[0], (desktop::KeyInput{desktop::virtual_key::control, 0, false, false}));
    EXPECT_EQ(inputs[1], (desktop::KeyInput{'C', 0, false, false}));
    EXPECT_EQ(inputs[2], (desktop::KeyInput{'C', 0, true, false}));
    EXPECT_EQ(inputs[3], (desktop::KeyInput{desktop::virtual_key::control, 0, true, false}));
}

// A capture whose caller has its answer stops waiting at once: the copy the
// application made is taken off the clipboard again and the user's put back;
// asked before any key, it sends none.
TEST_F(ClipboardCaptureTest, StoppedCaptureGivesTheClipboardBackAtOnce) {
    for (std::size_t keys_before_stop : {std::size_t{4}, std::size_t{0}}) {
        SCOPED_TRACE(keys_before_stop);
        SetUp();
        desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
        std::stop_source answered;
        // With 0 the stop is already requested when the capture starts. Otherwise it fires at the
        // second look at the sequence number, by which time all four key events are out.
        if (keys_before_stop == 0)
            answered.request_stop();
        else
            desktop->before_call(Call::GetClipboardSequenceNumber, 1,
                                 [&answered] { answered.request_stop(); });
        ClipboardCaptureResult result;
        const auto took = elapsed_during([&] {
            result = clipboard_capture_worker(desktop->desktop(), 10, false, answered.get_token());
        });
        desktop->advance(100ms);  // a copy still due would land now
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().reason, Reason::TimedOut);
        // Far below the 1200 ms of a full wait, so the stop really did cut the waiting short.
        EXPECT_LT(took, 200ms);
        EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
        EXPECT_EQ(desktop->sent_inputs().size(), keys_before_stop);
        testing::expect_resources_released(*desktop);
    }
}

// An application whose main loop is busy copies long after the key, when
// the capture has given up waiting (or its caller has its answer): the copy
// the key asked for is still the capture's to undo, within the grace after
// the key. Later than that, or after someone else's copy, it is left alone,
// and so is a copy the user makes in the target application itself: it is
// stamped with a server time after the key's, where the key's answer has
// the key's own time (or an earlier one).
TEST_F(ClipboardCaptureTest, LateCopyByTheTargetIsUndoneWithinTheGrace) {
    // Decides the server time given to the first copy: Now leaves it to the desktop, BeforeTheKey
    // uses a time noted before the capture, and Unknown passes 0.
    enum class Stamp : std::uint8_t { Now, BeforeTheKey, Unknown };
    struct Case {
        const char* name;
        std::chrono::milliseconds copy_after;
        bool caller_answered;  // the caller's stop fires during the wait
        // A copy made once the capture has ended, before the key's answer:
        // by this window (0: none), with this server time.
        desktop::WindowHandle first_copy_by;
        Stamp first_copy_stamp;
        bool server_time_known;  // the desktop stamps its events
        std::u16string expected;
    };
    // In the rows with 60 s the answer to the key does not land before the test ends, so the first
    // copy alone decides the result. The last row stamps its copy Now, but the desktop gives no
    // times, so the copy cannot be told from an answer to the key and is undone.
    const Case cases[] = {
        {"copy after the wait", 2500ms, false, 0, Stamp::Now, true, u"before"},
        {"copy after the caller's answer", 2500ms, true, 0, Stamp::Now, true, u"before"},
        {"copy just within the grace", late_copy_grace - 100ms, false, 0, Stamp::Now, true,
         u"before"},
        {"copy after the grace", late_copy_grace + 1s, false, 0, Stamp::Now, true, u"copied words"},
        {"another application's copy", 60s, false, 20, Stamp::Now, true, u"first copy"},
        {"the user's copy in the target", 60s, false, 10, Stamp::Now, true, u"first copy"},
        {"the target's copy stamped before the key", 60s, false, 10, Stamp::BeforeTheKey, true,
         u"before"},
        {"the target's copy without a time", 60s, false, 10, Stamp::Unknown, true, u"before"},
        {"a desktop without server times", 60s, false, 10, Stamp::Now, false, u"before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        desktop::sim::ProcessSpec notes{200, "C:\\Apps\\notes.exe", {}, {}};
        // Adding process 200 again replaces the one from the script, so the target now answers
        // Ctrl+C only after this delay.
        notes.on_copy.delay_ms = c.copy_after.count();
        desktop->add_process(notes);
        desktop->set_clipboard({text_entry(fmt::unicode_text, "before"),
                                named_entry("HTML Format", "3c623e783c2f623e")});
        const std::vector<SavedFormat> before = contents(*desktop);
        // Noted before the capture starts and therefore earlier than the time of the key.
        const desktop::ServerTime before_the_key = desktop->server_time();
        desktop->set_server_time_known(c.server_time_known);
        std::stop_source answered;
        // Index 10 is the eleventh look at the sequence number, which falls into the polling after
        // the keys.
        if (c.caller_answered)
            desktop->before_call(Call::GetClipboardSequenceNumber, 10,
                                 [&answered] { answered.request_stop(); });
        // The watch is the second thread started: just before it, the first copy.
        if (c.first_copy_by != 0) {
            std::optional<desktop::ServerTime> since;  // now: well after the key
            if (c.first_copy_stamp == Stamp::BeforeTheKey)
                since = before_the_key;
            else if (c.first_copy_stamp == Stamp::Unknown)
                since = 0;
            desktop->before_call(Call::StartThread, 1, [this, &c, since] {
                desktop->set_clipboard({text_entry(fmt::unicode_text, "first copy")},
                                       c.first_copy_by, since);
            });
        }
        LateCopyWatch watch;
        // The capture goes through its helper thread here, because a copy that is still due is
        // handed on to the watch when the capture ends.
        auto result =
            run_clipboard_capture(desktop->desktop(), 10, false, answered.get_token(), &watch);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().reason, Reason::TimedOut);
        // The capture returns its timeout while the watch may still be running. Waiting for it
        // first keeps the checks below from looking at a half finished undo.
        watch.wait();
        desktop->advance(2s);  // a copy still due lands now
        EXPECT_EQ(desktop->clipboard_unicode_text(), c.expected);
        if (c.expected == u"before") {
            // An undo brings back the whole saved clipboard, the HTML format included, and not
            // just the text.
            EXPECT_EQ(contents(*desktop), before);
        }
        testing::expect_resources_released(*desktop);
    }
}

// Server times wrap at 2^32 milliseconds (every 49.7 days): a time just
// after the wrap is still later than one just before it.
TEST(ServerTime, ComparedAcrossTheWrap) {
    struct Case {
        desktop::ServerTime a, b;
        bool not_after;
    };
    // The rows agree with the difference b - a taken modulo 2^32: below 2^31 means a is not after
    // b. For 0xFFFF'FFF0 and 5 that is 21, so true; the other way round it is 0xFFFF'FFEB, so
    // false. The last row gives 0x7FFF'FFFF and is therefore true, although a is the larger
    // number.
    const Case cases[] = {
        {1000, 1000, true},      {999, 1000, true},        {1001, 1000, false},
        {0xFFFF'FFF0u, 5, true}, {5, 0xFFFF'FFF0u, false}, {1, 0x8000'0000u, true},
        {0x8000'0002u, 1, true},  // more than half the range apart: taken as wrapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(desktop::server_time_not_after(c.a, c.b), c.not_after);
    }
}

// A copy that came in time was undone by the capture itself: nothing is left to watch.
TEST_F(ClipboardCaptureTest, CopyInTimeLeavesNothingToWatch) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    LateCopyWatch watch;
    auto result = run_clipboard_capture(desktop->desktop(), 10, false, {}, &watch);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The one thread is the capture helper. A watch would have been the second.
    EXPECT_EQ(desktop->call_count(Call::StartThread), 1u);
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
}

// The copy is noticed by the change of the sequence number. Comparing the text with the old
// content would miss it and run into the timeout.
TEST_F(ClipboardCaptureTest, CopyingTheSameTextAsBeforeIsStillAccepted) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "copied words")});
    ClipboardCaptureResult result;
    const auto took = elapsed_during([&] { result = capture(); });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
    EXPECT_FALSE(result->warning.has_value());
    // The keys take 40 ms and the copy lands 30 ms after C down, at 40 ms; the
    // first poll (65 ms) reads it, and it is taken once it has stood 100 ms.
    EXPECT_EQ(took, 165ms);
}

TEST_F(ClipboardCaptureTest, TextThatKeepsChangingIsTakenAtTheDeadlineWhenUnchangedSinceItsRead) {
    // The application copies again every 50 ms, the last time 25 ms before the
    // deadline: never 100 ms of quiet, so the text read last is taken at the
    // deadline, as it has not changed since.
    desktop::sim::ProcessSpec busy{200, "C:\\Apps\\notes.exe", {}, {}};
    busy.on_copy.delay_ms = 35;
    // At 50 ms apart, 100 copies last about 5 s and so outlive the wait of 1200 ms. The interval
    // is half the quiet time required, so the text never settles.
    busy.on_copy.repeat = 100;
    busy.on_copy.interval_ms = 50;
    desktop->add_process(busy);
    auto result = capture();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
}

TEST_F(ClipboardCaptureTest, AnotherProgramChangingTheClipboardBeforeTheRestoreIsLeftAlone) {
    // A dry run tells which look at the sequence number is the restore's (the last one).
    {
        // The dry run starts from the same script and clipboard, so it looks at the sequence
        // number as often as the real run will.
        auto dry = make_desktop();
        dry->set_clipboard({text_entry(fmt::unicode_text, "before")});
        ASSERT_TRUE(clipboard_capture_worker(dry->desktop(), 10, false).has_value());
        const std::size_t looks = dry->call_count(Call::GetClipboardSequenceNumber);
        desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
        // The hook counts from zero, so looks - 1 is the last look. The foreign content arrives
        // right before the restore compares the numbers.
        desktop->before_call(Call::GetClipboardSequenceNumber, looks - 1, [this] {
            desktop->set_clipboard({text_entry(fmt::unicode_text, "someone else's")});
        });
    }
    auto result = capture();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
    // The text was captured, so the result is still a success and the clipboard left alone is only
    // a warning. It has a phase but no code, as no system call failed.
    ASSERT_TRUE(result->warning.has_value());
    EXPECT_EQ(result->warning->message,
              "检测到剪贴板已被其他操作更新；为避免覆盖新内容，未恢复捕获前的剪贴板。 [restore]");
    EXPECT_EQ(result->warning->diagnostic,
              (CaptureDiagnostic{ClipboardPhase::Restore, std::nullopt}));
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"someone else's");
}

TEST_F(ClipboardCaptureTest, RestoreRetriesFollowTheScheduleForBusyCodesOnly) {
    // An undisturbed capture sets the normal duration. Subtracting it below leaves the pauses
    // between the restore attempts.
    const auto baseline = [&] {
        auto dry = make_desktop();
        dry->set_clipboard({text_entry(fmt::unicode_text, "before")});
        const auto start = dry->steady_now();
        EXPECT_TRUE(clipboard_capture_worker(dry->desktop(), 10, false).has_value());
        return dry->steady_now() - start;
    }();
    struct Case {
        std::uint32_t code;
        std::size_t attempts;
        std::chrono::milliseconds pauses;
        const char* warning;
    };
    // Code 5 counts as busy, which allows ten attempts with nine pauses: 20 + 40 + 80 + 120 + 160
    // + 180 + 200 + 200 + 200 = 1200 ms. Code 8 does not, so the first failure is final.
    const Case cases[] = {
        {5, 10, 1200ms,
         "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [restore (0x80070005)]。"},
        {8, 1, 0ms, "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [restore (0x80070008)]。"},
    };
    for (const Case& c : cases) {
        SetUp();
        desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
        // Only the restore allocates global memory here, and the single saved format needs one
        // block. The number of calls is therefore the number of attempts.
        desktop->fail({Call::GlobalAlloc, std::nullopt, c.code, -1, {}});
        ClipboardCaptureResult result;
        const auto took = elapsed_during([&] { result = capture(); });
        ASSERT_TRUE(result.has_value()) << result.error().message;
        ASSERT_TRUE(result->warning.has_value());
        EXPECT_EQ(result->warning->message, c.warning);
        EXPECT_EQ(desktop->call_count(Call::GlobalAlloc), c.attempts);
        EXPECT_EQ(took - baseline, c.pauses);
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ClipboardCaptureTest,
       AnAttemptThatEmptiedTheClipboardIsRetriedNotMistakenForAnotherProgram) {
    // SetClipboardData refuses once, after EmptyClipboard has run: the retry
    // still puts everything back.
    desktop->set_clipboard(
        {text_entry(fmt::unicode_text, "before"), named_entry("HTML Format", "3c623e")});
    const auto before = contents(*desktop);
    // Emptying the clipboard changes its sequence number. The retry has to recognise that change
    // as its own, or it would take it for another program's and leave the clipboard empty.
    desktop->fail({Call::SetClipboardData, std::nullopt, 5u, 1, {}});
    auto result = capture();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->warning.has_value());
    EXPECT_EQ(contents(*desktop), before);
    // Once for the refused attempt and once for the retry, which starts over from an empty
    // clipboard.
    EXPECT_EQ(desktop->call_count(Call::EmptyClipboard), 2u);

    // When every attempt fails so, the warning names the restore's own code.
    SetUp();
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    desktop->fail({Call::SetClipboardData, std::nullopt, 5u, -1, {}});
    result = capture();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->warning.has_value());
    EXPECT_EQ(result->warning->message,
              "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [restore (0x80070005)]。");
    // All ten attempts of the schedule got as far as emptying the clipboard.
    EXPECT_EQ(desktop->call_count(Call::EmptyClipboard), 10u);
}

TEST_F(ClipboardCaptureTest, KeysThatCannotBeSentFailWithTheClipboardRestoredAndNoKeyHeld) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    // The second event (C down) is refused, with Ctrl already down.
    desktop->before_call(Call::SendInput, 1, [this] {
        desktop->fail({Call::SendInput, std::nullopt, 5u, 1, {}});
    });
    auto result = capture();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, Reason::AccessDenied);
    EXPECT_EQ(result.error().message,
              "The desktop could not send the copy command to the selected application.");
    EXPECT_EQ(result.error().diagnostic,
              (CaptureDiagnostic{ClipboardPhase::InputInjection, "0x80070005"}));
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");
    // The last event releases Ctrl. Otherwise the user would be left with a modifier held down by
    // a capture that failed.
    EXPECT_EQ(desktop->sent_inputs().back(),
              (desktop::KeyInput{desktop::virtual_key::control, 0, true, false}));
}

TEST_F(ClipboardCaptureTest, LayoutWithoutTheKeySendsTheCharacterItself) {
    desktop->remove_layout_key(u'C');
    // Window 20 ignores the keys, so the capture fails by design; the test is only about which
    // events were sent.
    desktop->set_foreground(20);
    auto result = capture(false, 20);
    ASSERT_FALSE(result.has_value());
    const auto inputs = desktop->sent_inputs();
    ASSERT_EQ(inputs.size(), 4u);
    // With no virtual key for the letter, the first field is 0 and the character itself is sent
    // with the character flag set. Ctrl is still sent as an ordinary key around it.
    EXPECT_EQ(inputs[1], (desktop::KeyInput{0, u'C', false, true}));
    EXPECT_EQ(inputs[2], (desktop::KeyInput{0, u'C', true, true}));
}

TEST_F(ClipboardCaptureTest, StaleTargetTouchesNothing) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    // Zero stands for no window, and 20 exists but is not in the foreground. Both are refused
    // before the clipboard is opened.
    for (desktop::WindowHandle target : {desktop::WindowHandle{0}, desktop::WindowHandle{20}}) {
        auto result = capture(false, target);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), clipboard_stale_target_failure());
    }
    EXPECT_EQ(desktop->call_count(Call::OpenClipboard), 0u);

    // The window changes after the snapshot, before the keys; in both modes.
    for (bool without_preservation : {false, true}) {
        SetUp();
        desktop->set_clipboard({named_entry("Custom", "01")});
        desktop->fail(
            {Call::GetClipboardData, std::nullopt, 0u, 1, {}});  // forces the OLE path when allowed
        // The first look at the foreground window lets the capture start. The switch happens just
        // before the second look, which guards the keys.
        desktop->before_call(Call::GetForegroundWindow, 1, [this] { desktop->set_foreground(20); });
        auto result = capture(without_preservation);
        if (!without_preservation) {
            EXPECT_EQ(result.error().reason,
                      Reason::ClipboardUnavailable);  // refused before the second look
            // With preservation required, the failed snapshot ends the capture first, so the
            // checks on the window change apply only to the other mode.
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().reason, Reason::StaleTarget);
        EXPECT_EQ(result.error().message,
                  "The focused application changed before its selection could be copied.");
        // Keys sent after the change would have gone to the wrong window.
        EXPECT_TRUE(desktop->sent_inputs().empty());
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ClipboardCaptureTest, ReadsOfAClipboardHeldOpenAreRetriedUntilTheDeadline) {
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    // From the first key on, the clipboard stays held by the copying application.
    desktop->before_call(Call::SendInput, 0, [this] {
        desktop->fail({Call::OpenClipboard, std::nullopt, 5u, -1, {}});
    });
    auto result = capture();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, Reason::ClipboardUnavailable);
    EXPECT_EQ(result.error().message, "The copied selection could not be read from the clipboard.");
    // The failure names the read, the step that kept the caller from getting the text.
    EXPECT_EQ(result.error().diagnostic,
              (CaptureDiagnostic{ClipboardPhase::ReadOpen, "0x80070005"}));

    // Held for the first three reads only: the text is read after all.
    SetUp();
    // The fault runs out after three opens, so the fourth one gets the clipboard while the wait is
    // still going on.
    desktop->before_call(Call::SendInput, 0, [this] {
        desktop->fail({Call::OpenClipboard, std::nullopt, 5u, 3, {}});
    });
    result = capture();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
}

TEST_F(ClipboardCaptureTest, TextLongerThanTheReadLimitIsTooLongNeverCut) {
    // Each letter takes one UTF-16 unit, so this text sits exactly on the limit and one more
    // letter goes over it.
    const std::string limit_text(max_copied_text_units, 'a');
    struct Case {
        std::string copied;
        bool accepted;
    };
    const Case cases[] = {{limit_text, true}, {limit_text + "b", false}};
    for (const Case& c : cases) {
        SetUp();
        desktop::sim::ProcessSpec notes{200, "C:\\Apps\\notes.exe", {}, {}};
        notes.on_copy.text = c.copied;
        desktop->add_process(notes);
        auto result = capture();
        if (c.accepted) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->text, c.copied);
        } else {
            ASSERT_FALSE(result.has_value());
            // The text that is too long is refused as a whole; no shortened version reaches the
            // caller.
            EXPECT_EQ(result.error(), selection_too_long_failure());
        }
        testing::expect_resources_released(*desktop);
    }
}

TEST_F(ClipboardCaptureTest, CopiedTextIsTakenAsReadUpToItsTerminator) {
    desktop::sim::ProcessSpec notes{200, "C:\\Apps\\notes.exe", {}, {}};
    // The blanks at both ends and the line break must survive untrimmed. The emoji is four bytes
    // here and a surrogate pair on the clipboard, so it also checks the conversion both ways.
    notes.on_copy.text = "  two\nlines \xF0\x9F\x98\x80 ";
    desktop->add_process(notes);
    auto result = capture();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "  two\nlines \xF0\x9F\x98\x80 ");
}

// A clock whose pause throws: the helper stops abnormally halfway through its keys.
class ThrowingClock final : public platform::Clock {
  public:
    explicit ThrowingClock(std::shared_ptr<platform::Clock> inner) : inner_(std::move(inner)) {}
    // Reading the time still works, so the capture runs normally up to its first pause.
    std::chrono::steady_clock::time_point steady_now() override { return inner_->steady_now(); }
    std::chrono::system_clock::time_point system_now() override { return inner_->system_now(); }
    void sleep_for(std::chrono::nanoseconds) override { throw std::runtime_error("stopped"); }

  private:
    std::shared_ptr<platform::Clock> inner_;
};

TEST_F(ClipboardCaptureTest, HelperThreadFailuresOfItsOwn) {
    auto platform = desktop->desktop();
    // The clock is replaced in this local copy only, so the later captures that ask the desktop
    // again run with the working one.
    platform.clock = std::make_shared<ThrowingClock>(platform.clock);
    desktop->set_clipboard({text_entry(fmt::unicode_text, "before")});
    // The exception is thrown on the helper thread, where it would end the process if it escaped.
    // It has to come back as an ordinary failure.
    auto result = run_clipboard_capture(platform, 10, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              make_capture_failure(CaptureDiagnostic{ClipboardPhase::HelperPanic, std::nullopt},
                                   Reason::ClipboardUnavailable,
                                   "The clipboard capture helper stopped unexpectedly."));
    // The saved content is put back even when the helper ends with an exception.
    EXPECT_EQ(desktop->clipboard_unicode_text(), u"before");

    struct Case {
        std::uint32_t code;
        std::optional<std::string> native_code;
    };
    for (const Case& c : {Case{8, "0x00000008"}, Case{0, std::nullopt}}) {
        // The fault is tied to the name of the capture thread. Code 8 is reported in plain
        // hexadecimal, and code 0 means the system gave no reason, so the diagnostic has none
        // either.
        desktop->fail({Call::StartThread, clipboard_capture_thread_name, c.code, 1, {}});
        result = run_clipboard_capture(desktop->desktop(), 10, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().reason, Reason::ClipboardUnavailable);
        EXPECT_EQ(result.error().message, "The clipboard capture helper could not be started.");
        EXPECT_EQ(result.error().diagnostic,
                  (CaptureDiagnostic{ClipboardPhase::HelperStartup, c.native_code}));
    }

    // Started for real, it answers through the join.
    result = run_clipboard_capture(desktop->desktop(), 10, false);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, "copied words");
}

TEST(ClipboardRetryDelay, OnlyBusyRestoreCodesAreRetriedOnTheSchedule) {
    const CaptureDiagnostic busy{ClipboardPhase::Restore, "0x800401D0"};
    // The index is the number of pauses already taken. Nine pauses add up to 1200 ms, and the
    // tenth request is turned down, which limits a restore to ten attempts.
    const int expected_ms[] = {20, 40, 80, 120, 160, 180, 200, 200, 200};
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(clipboard_retry_delay(busy, i), std::chrono::milliseconds(expected_ms[i]));
    EXPECT_EQ(clipboard_retry_delay(busy, 9), std::nullopt);
    // Access denied (5) and busy (0xAA) count as busy in both notations, as plain Win32 codes and
    // wrapped in an HRESULT, since the system calls report either form.
    for (const char* code : {"0x80070005", "0x00000005", "0x800700AA", "0x000000AA"}) {
        EXPECT_EQ(clipboard_retry_delay({ClipboardPhase::Restore, code}, 0), 20ms) << code;
    }
    // An unspecified error says nothing about a clipboard in use, so waiting for it would not
    // help. The same goes for a failure without a code.
    EXPECT_EQ(clipboard_retry_delay({ClipboardPhase::Restore, "0x80004005"}, 0), std::nullopt);
    EXPECT_EQ(clipboard_retry_delay({ClipboardPhase::Restore, std::nullopt}, 0), std::nullopt);
    // The code is a busy one, but the schedule belongs to the restore. Reads are repeated by the
    // polling up to the deadline instead.
    EXPECT_EQ(clipboard_retry_delay({ClipboardPhase::ReadOpen, "0x800401D0"}, 0), std::nullopt);
}

TEST(RestoreWarning, NamesThePhaseAndCodeWhenThereIsOne) {
    EXPECT_EQ(make_restore_warning({ClipboardPhase::Restore, "0x800401D0"}).message,
              "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [restore (0x800401D0)]。");
    // Without a code the brackets hold the phase alone, with no empty parentheses after it.
    const auto warning = make_restore_warning({ClipboardPhase::Snapshot, std::nullopt});
    EXPECT_EQ(warning.message, "已获取选中文本，但未能完整恢复捕获前的剪贴板内容 [snapshot]。");
    EXPECT_EQ(warning.code, domain::CaptureWarningCode::ClipboardNotPreserved);
    EXPECT_EQ(warning.diagnostic, (CaptureDiagnostic{ClipboardPhase::Snapshot, std::nullopt}));
}

}  // namespace
}  // namespace velnara::capture
