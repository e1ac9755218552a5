/*
 * Checks how executable names are normalized, how a denylist is matched against an application,
 * and what is read from a desktop about processes and windows. The first two are tables of inputs
 * and expected results and need no desktop. The others run against a SimDesktop filled with
 * made-up processes and windows, on which a test can also make a system call fail. The listing
 * tests each build their own desktop, so a failure set up in one cannot reach the other.
 */
#include "capture/applications.hpp"

#include <gtest/gtest.h>

#include "capture/desktop/sim/sim_desktop.hpp"
#include "support/desktop_script.hpp"

namespace velnara::capture {
namespace {

using desktop::sim::SimDesktop;
using domain::SourceApplication;

// The rows expect the directory part to go, whichever slash is used, then the outer white space,
// the case and one ".exe". When nothing remains the result is nullopt, not an empty string. "tool
// .exe" must give "tool", so the blank exposed by removing the extension has to go as well.
TEST(NormalizeExecutableName, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"notepad.exe", "notepad"},
        {"Notepad", "notepad"},
        {"NOTEPAD.EXE", "notepad"},
        {"C:\\Windows\\notepad.exe", "notepad"},
        {"/usr/bin/Notepad.exe", "notepad"},
        {"notepad.exe ", "notepad"},
        {"\u3000 notepad.exe\u00A0", "notepad"},  // Unicode white space at both ends
        {"archive.tar.exe", "archive.tar"},
        {".exe", std::nullopt},
        {"  .EXE ", std::nullopt},
        {"C:\\Tools\\", std::nullopt},
        {"   ", std::nullopt},
        {"\u00C9DITEUR.EXE", "\u00E9diteur"},     // non-ASCII capital
        {"\u0130stanbul.exe", "i\u0307stanbul"},  // full lower-casing of the dotted capital I
        {"exe", "exe"},
        {"tool .exe", "tool"},
    };
    // The text is printed with a failure because EXPECT_EQ carries on with the next row and the
    // message alone would not tell which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(normalize_executable_name(c.text), c.expected) << c.text;
}

// An entry matches in one of two ways: its normalized form equals the application's normalized
// executable, or the entry occurs in the title or display name, ignoring case.
TEST(IsExcludedApplication, Table) {
    // The fields are the executable, the display name and the window title, in that order.
    const SourceApplication notepad{"notepad.exe", std::nullopt, "Untitled - Notepad"};
    const SourceApplication code{"devenv.exe", "Code window", "main.cpp - Code"};
    const SourceApplication editor{"\u00E9diteur.exe", std::nullopt, "Brouillon"};
    const SourceApplication nameless{std::nullopt, "Secret Notes", std::nullopt};
    struct Case {
        std::optional<SourceApplication> app;
        std::vector<std::string> denylist;
        bool excluded;
    };
    // The ".exe" row for devenv.exe expects false, so the executable itself is not searched for
    // substrings. The last row shows the direction of the search: an entry that is longer than the
    // title and merely contains the executable's name does not match.
    const Case cases[] = {
        {notepad, {"Notepad"}, true},
        {notepad, {"NOTEPAD.EXE"}, true},
        {notepad, {"C:\\Windows\\notepad.exe"}, true},
        {notepad, {"notepad.exe "}, true},
        {code, {"code"}, true},    // substring of the title, any case
        {code, {"WINDOW"}, true},  // substring of the display name
        {code, {"devenv"}, true},
        {notepad, {"   "}, false},
        {notepad, {}, false},
        {std::nullopt, {"notepad"}, false},
        {code, {".exe"}, false},  // normalizes to nothing, and no name holds ".exe"
        {SourceApplication{"x.exe", std::nullopt, "report.exe - Viewer"}, {".exe"}, true},
        {notepad, {"C:\\Windows\\"}, false},  // a directory path normalizes to nothing
        {editor, {"\u00C9DITEUR"}, true},     // non-ASCII capital in the entry
        {editor, {"editeur"}, false},
        {nameless, {"secret"}, true},                // no executable, matched by display name
        {notepad, {"other", "", "untitled"}, true},  // entries tried in order, blanks skipped
        {notepad, {"C:\\Windows\\notepad.exe - x"}, false},
    };
    for (const Case& c : cases) {
        // Each entry is printed in brackets so that empty and blank ones can be seen in a failure
        // message.
        std::string list;
        for (const auto& e : c.denylist)
            list += "[" + e + "]";
        EXPECT_EQ(is_excluded_application(c.app, c.denylist), c.excluded) << list;
    }
}

// Only the file name of the image path is expected back. A path ending in a backslash, an empty
// path and an unknown process all give nullopt.
TEST(ApplicationNames, ImagePathAndTitleFromTheDesktop) {
    auto desktop = SimDesktop::create();
    desktop->add_process({200, "C:\\Program Files\\Notes\\notes.exe", {}, {}});
    desktop->add_process({201, "C:\\Tools\\", {}, {}});
    desktop->add_process({202, "", {}, {}});
    // Given as UTF-16 units because a lone surrogate has no valid UTF-8 form; the reader is
    // expected to put U+FFFD in its place.
    desktop->set_process_image_units(203, u"C:\\x\\bad\xD800.exe");
    desktop->add_window({10, 200, std::nullopt, "", true, {}});
    desktop->set_window_title_units(10, u"half \xDC00 pair");

    EXPECT_EQ(process_image_path(*desktop, 200), "notes.exe");
    EXPECT_EQ(process_image_path(*desktop, 201), std::nullopt);
    EXPECT_EQ(process_image_path(*desktop, 202), std::nullopt);
    EXPECT_EQ(process_image_path(*desktop, 203), "bad\uFFFD.exe");
    EXPECT_EQ(process_image_path(*desktop, 999), std::nullopt);
    // Process 200 was read successfully above, so the nullopt that follows can only come from this
    // failure.
    desktop->fail({desktop::sim::Call::QueryFullProcessImageName, "200", 5u, 1, {}});
    EXPECT_EQ(process_image_path(*desktop, 200), std::nullopt);
    EXPECT_EQ(desktop->open_process_handles(), 0u);  // closed on every path

    EXPECT_EQ(window_title(*desktop, 10), "half \uFFFD pair");
    EXPECT_EQ(window_title(*desktop, 0), std::nullopt);
    // An empty title counts as no title, just like a window that does not exist.
    desktop->set_window_title_units(10, u"");
    EXPECT_EQ(window_title(*desktop, 10), std::nullopt);
}

// Besides ordinary applications this holds windows that must not be listed: one of the desktop's
// own process 100, an invisible one, one with a blank title, one whose process does not exist, and
// a child window. Processes 202 and 203 have the same file name in different case and directories.
std::shared_ptr<SimDesktop> running_desktop() {
    // In a raw string the doubled backslashes reach the JSON parser, which reads each pair as one.
    return test::load_desktop_script(R"({
      "self": 100,
      "processes": [
        {"id": 100, "image": "C:\\Velnara\\velnara.exe"},
        {"id": 201, "image": "C:\\Apps\\editor.exe"},
        {"id": 202, "image": "C:\\Apps\\App.exe"},
        {"id": 203, "image": "D:\\app.exe"},
        {"id": 204, "image": "C:\\Apps\\alpha.exe"},
        {"id": 205, "image": "C:\\Apps\\.hidden"},
        {"id": 206, "image": "C:\\Apps\\archive.tar.exe"},
        {"id": 207, "image": "C:\\Apps\\Beta.exe"},
        {"id": 208, "image": "C:\\Apps\\beta.com"},
        {"id": 209, "image": "C:\\Apps\\hidden-away.exe"}
      ],
      "windows": [
        {"handle": 1, "process": 201, "title": "Draft - Editor"},
        {"handle": 2, "process": 201, "title": "Second editor window"},
        {"handle": 3, "process": 202, "title": "First app"},
        {"handle": 4, "process": 203, "title": "Second app"},
        {"handle": 5, "process": 100, "title": "Velnara"},
        {"handle": 6, "process": 209, "title": "Invisible", "visible": false},
        {"handle": 7, "process": 209, "title": " \t "},
        {"handle": 8, "process": 204, "title": "Alpha tool"},
        {"handle": 9, "process": 205, "title": "Dotfile"},
        {"handle": 11, "process": 206, "title": "Archive"},
        {"handle": 12, "process": 207, "title": "Beta capital"},
        {"handle": 13, "process": 208, "title": "beta lower"},
        {"handle": 14, "process": 404, "title": "No such process"},
        {"handle": 15, "process": 201, "parent": 1, "title": "A child window"}
      ]
    })");
}

// The order ignores case: alpha, App, archive.tar, where a byte comparison would put App first. Of
// 202 and 203 only the first stays, and process 201 appears once with its first window's title.
// Beta.exe and beta.com both stay, since the whole file name decides what is a duplicate.
// ".hidden" keeps its full name for display because its only dot is the leading one.
TEST(RunningApplications, ListedOncePerExecutableInDisplayNameOrder) {
    auto desktop = running_desktop();
    // Comparing the serialized text also fixes the field names and their order.
    EXPECT_EQ(
        domain::serialize_running_applications(list_running_applications(*desktop)),
        R"([{"executable":".hidden","displayName":".hidden","windowTitle":"Dotfile","processId":205},)"
        R"({"executable":"alpha.exe","displayName":"alpha","windowTitle":"Alpha tool","processId":204},)"
        R"({"executable":"App.exe","displayName":"App","windowTitle":"First app","processId":202},)"
        R"({"executable":"archive.tar.exe","displayName":"archive.tar","windowTitle":"Archive","processId":206},)"
        R"({"executable":"Beta.exe","displayName":"Beta","windowTitle":"Beta capital","processId":207},)"
        R"({"executable":"beta.com","displayName":"beta","windowTitle":"beta lower","processId":208},)"
        R"({"executable":"editor.exe","displayName":"editor","windowTitle":"Draft - Editor","processId":201}])");
    EXPECT_EQ(desktop->open_process_handles(), 0u);
}

// The same desktop lists applications in the test above, so the empty result here is due to the
// failed enumeration.
TEST(RunningApplications, FailedEnumerationWithACodeGivesNothing) {
    auto desktop = running_desktop();
    desktop->fail({desktop::sim::Call::EnumWindows, std::nullopt, 5u, 1, {}});
    EXPECT_TRUE(list_running_applications(*desktop).empty());
}

}  // namespace
}  // namespace velnara::capture
