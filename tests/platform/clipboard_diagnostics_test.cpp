/*
 * Runs the clipboard diagnostics against a simulated desktop and checks the report they give. A
 * desktop is built from a JSON script, one thing at most is made to go wrong, and the whole list
 * of rows is compared, so both the order and the native codes count. The rows come from two named
 * threads, one for the UI Automation check and one for the clipboard and OLE checks, and a failure
 * on one must leave the other's rows alone. After a run the clipboard text must be unchanged and
 * the simulated resources released. A second test fixes the JSON form of the report.
 */
#include "platform/windows/clipboard_diagnostics.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/os/sim/sim_desktop.hpp"
#include "sim_resources.hpp"

namespace velnara::capture {
namespace {

using domain::DiagnosticCheck;
using os::sim::Call;
using os::sim::SimDesktop;
using Kind = domain::DiagnosticCheckKind;

// The healthy starting point: window 10 is in the foreground and has an element, so without an
// injected failure the four checks succeed. The clipboard text is there to be compared after the
// run.
constexpr char desktop_script[] = R"({
  "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [0, 0, 800, 600]}],
  "elements": [{"id": "frame", "window": 10, "rect": [0, 0, 800, 600]}],
  "foreground": 10,
  "clipboard": [{"format": 13, "text": "untouched"}]
})";

// An available row carries no native code.
DiagnosticCheck ok(Kind kind) {
    return DiagnosticCheck{kind, true, std::nullopt};
}
// A failed row may have no code at all, which is not the same as the code "0x00000000"; the cases
// below tell the two apart.
DiagnosticCheck not_ok(Kind kind, std::optional<std::string> code) {
    return DiagnosticCheck{kind, false, std::move(code)};
}

TEST(ClipboardDiagnostics, FourRowsInFixedOrderWhateverFails) {
    // The arrange function gets the desktop after the script is loaded and before the diagnostics
    // run.
    struct Case {
        const char* name;
        std::function<void(SimDesktop&)> arrange;
        std::vector<DiagnosticCheck> expected;
    };
    const Case cases[] = {
        {"everything works",
         [](SimDesktop&) {},
         {ok(Kind::foreground_uia), ok(Kind::open_clipboard), ok(Kind::ole_initialize),
          ok(Kind::ole_get_clipboard)}},
        {"no foreground window",
         [](SimDesktop& d) { d.set_foreground(0); },
         {not_ok(Kind::foreground_uia, std::nullopt), ok(Kind::open_clipboard),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"no element for the window",
         [](SimDesktop& d) {
             // The failure is bound to handle "10", the foreground window of the script. A zero
             // code is still reported as "0x00000000", while a missing foreground window gives no
             // code.
             d.fail({Call::element_from_handle, "10", 0u, 1, {}});
         },
         {not_ok(Kind::foreground_uia, "0x00000000"), ok(Kind::open_clipboard),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"UI Automation refused",
         [](SimDesktop& d) {
             // A code that is already an HRESULT is passed on as it is, in eight upper-case hex
             // digits.
             d.fail({Call::create_ui_automation, std::nullopt, 0x80040154u, 1, {}});
         },
         {not_ok(Kind::foreground_uia, "0x80040154"), ok(Kind::open_clipboard),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"clipboard held by another program; OLE still checked",
         [](SimDesktop& d) {
             // Win32 error 5 is reported as an HRESULT: 0x80070000 with 5 in the low bits gives
             // 0x80070005.
             d.fail({Call::open_clipboard, std::nullopt, 5u, 1, {}});
         },
         {ok(Kind::foreground_uia), not_ok(Kind::open_clipboard, "0x80070005"),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"open fails without a code",
         [](SimDesktop& d) {
             // Zero is not wrapped like the 5 above: it stays "0x00000000", and the row still
             // counts as failed.
             d.fail({Call::open_clipboard, std::nullopt, 0u, 1, {}});
         },
         {ok(Kind::foreground_uia), not_ok(Kind::open_clipboard, "0x00000000"),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"OLE does not start",
         [](SimDesktop& d) {
             // Without OLE its clipboard cannot be asked for, so the last row repeats the code of
             // the failed start.
             d.fail({Call::ole_initialize, std::nullopt, 0x80010106u, 1, {}});
         },
         {ok(Kind::foreground_uia), ok(Kind::open_clipboard),
          not_ok(Kind::ole_initialize, "0x80010106"),
          not_ok(Kind::ole_get_clipboard, "0x80010106")}},
        {"OLE clipboard gives no object",
         [](SimDesktop& d) {
             d.fail({Call::ole_get_clipboard, std::nullopt, 0u, 1, {}});
         },
         {ok(Kind::foreground_uia), ok(Kind::open_clipboard), ok(Kind::ole_initialize),
          not_ok(Kind::ole_get_clipboard, "0x00000000")}},
        {"OLE clipboard refused",
         [](SimDesktop& d) {
             d.fail({Call::ole_get_clipboard, std::nullopt, 0x800401D0u, 1, {}});
         },
         {ok(Kind::foreground_uia), ok(Kind::open_clipboard), ok(Kind::ole_initialize),
          not_ok(Kind::ole_get_clipboard, "0x800401D0")}},
        {"first thread cannot start",
         [](SimDesktop& d) {
             // A thread's start code is written unwrapped: 11 becomes "0x0000000B", not
             // 0x8007000B. Only the UI Automation row depends on this thread.
             d.fail({Call::start_thread, uia_diagnostics_thread_name, 11u, 1, {}});
         },
         {not_ok(Kind::foreground_uia, "0x0000000B"), ok(Kind::open_clipboard),
          ok(Kind::ole_initialize), ok(Kind::ole_get_clipboard)}},
        {"second thread cannot start",
         [](SimDesktop& d) {
             // Three rows are lost with this thread. Its zero start code is reported as no code,
             // unlike the zero of a failed clipboard call.
             d.fail({Call::start_thread, clipboard_diagnostics_thread_name, 0u, 1, {}});
         },
         {ok(Kind::foreground_uia), not_ok(Kind::open_clipboard, std::nullopt),
          not_ok(Kind::ole_initialize, std::nullopt),
          not_ok(Kind::ole_get_clipboard, std::nullopt)}},
    };
    for (const Case& c : cases) {
        // A new desktop for each case keeps injected failures and call counts from reaching the
        // next one.
        auto desktop = SimDesktop::from_script(desktop_script);
        ASSERT_TRUE(desktop.has_value()) << desktop.error();
        c.arrange(**desktop);
        const auto report = clipboard_diagnostics((*desktop)->platform());
        EXPECT_EQ(report.checks, c.expected) << c.name;
        // Nothing was read or written.
        EXPECT_EQ((*desktop)->clipboard_unicode_text(), u"untouched") << c.name;
        // An available OLE row therefore means that the clipboard object was obtained, not that
        // its data was fetched.
        EXPECT_EQ((*desktop)->call_count(Call::get_clipboard_data), 0u) << c.name;
        testing::expect_resources_released(**desktop);
    }
}

TEST(ClipboardDiagnostics, ReportIsWrittenWithItsRowsInOrder) {
    auto desktop = SimDesktop::from_script(desktop_script);
    ASSERT_TRUE(desktop.has_value());
    (*desktop)->fail({Call::open_clipboard, std::nullopt, 5u, 1, {}});
    // Available rows leave out "nativeCode"; the failed one carries it as a string.
    EXPECT_EQ(
        domain::serialize_diagnostics_report(clipboard_diagnostics((*desktop)->platform())),
        R"({"checks":[{"check":"foregroundUia","available":true},)"
        R"({"check":"openClipboard","available":false,"nativeCode":"0x80070005"},)"
        R"({"check":"oleInitialize","available":true},{"check":"oleGetClipboard","available":true}]})");
}

}  // namespace
}  // namespace velnara::capture
