/*
 * Runs the clipboard diagnostics against a simulated desktop and checks the report they return.
 * Each case loads the same script into a fresh desktop, plants at most one fault, then compares
 * the whole list of checks, so a missing, extra or reordered row fails as surely as a wrong code.
 * The faults show which rows depend on one another: most spoil a single row, while a failed OLE
 * start or second thread spoils the rows that need it. The last test follows one such report
 * through to its JSON text.
 */
#include "capture/clipboard_diagnostics.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "sim_resources.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using desktop::sim::Call;
using desktop::sim::SimDesktop;
using domain::DiagnosticCheck;
using Kind = domain::DiagnosticCheckKind;

// The baseline in which the four checks succeed: window 10 is in the foreground and has an
// element. The clipboard text is a marker, compared after each run to detect a write.
constexpr char desktop_script[] = R"({
  "processes": [{"id": 200, "image": "C:\\Apps\\notes.exe"}],
  "windows": [{"handle": 10, "process": 200, "title": "Notes", "rect": [0, 0, 800, 600]}],
  "elements": [{"id": "frame", "window": 10, "rect": [0, 0, 800, 600]}],
  "foreground": 10,
  "clipboard": [{"format": 13, "text": "untouched"}]
})";

DiagnosticCheck ok(Kind kind) {
    return DiagnosticCheck{kind, true, std::nullopt};
}
// The code is optional because a check can fail with nothing to report. An absent code and
// "0x00000000" are different results and compare unequal.
DiagnosticCheck not_ok(Kind kind, std::optional<std::string> code) {
    return DiagnosticCheck{kind, false, std::move(code)};
}

// A failed check still keeps its row, so the report has four rows in the same order in each case.
// Where a later check does not depend on the failed one, it is still expected to succeed.
TEST(ClipboardDiagnostics, FourRowsInFixedOrderWhateverFails) {
    struct Case {
        const char* name;
        std::function<void(SimDesktop&)> arrange;
        std::vector<DiagnosticCheck> expected;
    };
    const Case cases[] = {
        {"everything works",
         [](SimDesktop&) {},
         {ok(Kind::ForegroundUia), ok(Kind::OpenClipboard), ok(Kind::OleInitialize),
          ok(Kind::OleGetClipboard)}},
        {"no foreground window",
         [](SimDesktop& d) { d.set_foreground(0); },
         {not_ok(Kind::ForegroundUia, std::nullopt), ok(Kind::OpenClipboard),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"no element for the window",
         [](SimDesktop& d) {
             // The target is the window handle written as text. Code 0 is still a failure here and
             // is reported as "0x00000000", unlike the case above, where no foreground window
             // leaves the row without a code.
             d.fail({Call::ElementFromHandle, "10", 0u, 1, {}});
         },
         {not_ok(Kind::ForegroundUia, "0x00000000"), ok(Kind::OpenClipboard),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"UI Automation refused",
         [](SimDesktop& d) {
             d.fail({Call::CreateUiAutomation, std::nullopt, 0x80040154u, 1, {}});
         },
         {not_ok(Kind::ForegroundUia, "0x80040154"), ok(Kind::OpenClipboard),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"clipboard held by another program; OLE still checked",
         [](SimDesktop& d) {
             // The Win32 code is reported in HRESULT form: 5 becomes 0x80070005. Code 0 in the
             // next case has no such prefix and stays 0x00000000.
             d.fail({Call::OpenClipboard, std::nullopt, 5u, 1, {}});
         },
         {ok(Kind::ForegroundUia), not_ok(Kind::OpenClipboard, "0x80070005"),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"open fails without a code",
         [](SimDesktop& d) {
             d.fail({Call::OpenClipboard, std::nullopt, 0u, 1, {}});
         },
         {ok(Kind::ForegroundUia), not_ok(Kind::OpenClipboard, "0x00000000"),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"OLE does not start",
         [](SimDesktop& d) {
             // Only the start is made to fail, yet two rows change: the OLE clipboard row depends
             // on it and carries the same code.
             d.fail({Call::OleInitialize, std::nullopt, 0x80010106u, 1, {}});
         },
         {ok(Kind::ForegroundUia), ok(Kind::OpenClipboard),
          not_ok(Kind::OleInitialize, "0x80010106"), not_ok(Kind::OleGetClipboard, "0x80010106")}},
        {"OLE clipboard gives no object",
         [](SimDesktop& d) {
             d.fail({Call::OleGetClipboard, std::nullopt, 0u, 1, {}});
         },
         {ok(Kind::ForegroundUia), ok(Kind::OpenClipboard), ok(Kind::OleInitialize),
          not_ok(Kind::OleGetClipboard, "0x00000000")}},
        {"OLE clipboard refused",
         [](SimDesktop& d) {
             d.fail({Call::OleGetClipboard, std::nullopt, 0x800401D0u, 1, {}});
         },
         {ok(Kind::ForegroundUia), ok(Kind::OpenClipboard), ok(Kind::OleInitialize),
          not_ok(Kind::OleGetClipboard, "0x800401D0")}},
        {"first thread cannot start",
         [](SimDesktop& d) {
             // A thread's start code is reported as it is, without the HRESULT prefix: 11 becomes
             // 0x0000000B. Only the UI Automation row is lost.
             d.fail({Call::StartThread, uia_diagnostics_thread_name, 11u, 1, {}});
         },
         {not_ok(Kind::ForegroundUia, "0x0000000B"), ok(Kind::OpenClipboard),
          ok(Kind::OleInitialize), ok(Kind::OleGetClipboard)}},
        {"second thread cannot start",
         [](SimDesktop& d) {
             // Three rows fail together because they depend on this thread. Here code 0 gives rows
             // with no code at all, not "0x00000000".
             d.fail({Call::StartThread, clipboard_diagnostics_thread_name, 0u, 1, {}});
         },
         {ok(Kind::ForegroundUia), not_ok(Kind::OpenClipboard, std::nullopt),
          not_ok(Kind::OleInitialize, std::nullopt), not_ok(Kind::OleGetClipboard, std::nullopt)}},
    };
    for (const Case& c : cases) {
        // A new desktop for each case keeps planted failures and call counts from reaching the
        // next one.
        auto desktop = test::load_desktop_script(desktop_script);
        c.arrange(*desktop);
        const auto report = clipboard_diagnostics(desktop->desktop());
        EXPECT_EQ(report.checks, c.expected) << c.name;
        // Nothing was read or written.
        EXPECT_EQ(desktop->clipboard_unicode_text(), u"untouched") << c.name;
        // Unchanged text rules out a write but not a read, so the reads are counted as well.
        EXPECT_EQ(desktop->call_count(Call::GetClipboardData), 0u) << c.name;
        testing::expect_resources_released(*desktop);
    }
}

// Pins the exact text, including key order. A row without a code has no "nativeCode" key, rather
// than a null one.
TEST(ClipboardDiagnostics, ReportIsWrittenWithItsRowsInOrder) {
    auto desktop = test::load_desktop_script(desktop_script);
    desktop->fail({Call::OpenClipboard, std::nullopt, 5u, 1, {}});
    EXPECT_EQ(
        domain::serialize_diagnostics_report(clipboard_diagnostics(desktop->desktop())),
        R"({"checks":[{"check":"foregroundUia","available":true},)"
        R"({"check":"openClipboard","available":false,"nativeCode":"0x80070005"},)"
        R"({"check":"oleInitialize","available":true},{"check":"oleGetClipboard","available":true}]})");
}

}  // namespace
}  // namespace velnara::capture
