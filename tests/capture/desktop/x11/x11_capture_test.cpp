// The X11 desktop under the capture runtime, against a real GTK application
// on Xvfb with openbox and the accessibility bus (see with_x11_desktop.sh).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/applications.hpp"
#include "capture/capture_delivery.hpp"
#include "capture/clipboard_diagnostics.hpp"
#include "capture/desktop/x11/fixture_app.hpp"
#include "capture/desktop/x11/x11_desktop.hpp"
#include "capture/mouse_hook_state.hpp"
#include "capture/replace_copy.hpp"
#include "capture/selection_monitor.hpp"
#include "capture/selection_runtime.hpp"
#include "capture/uia_worker.hpp"
#include "platform/utf16.hpp"

// Xlib's macros rewrite names of ours: it comes last.
#include <X11/Xlib.h>

extern char** environ;

namespace velnara {
namespace {

using namespace std::chrono_literals;
using Reason = domain::SelectionUnavailableReason;
using testing::Box;
using testing::FixtureApp;

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A program of the tests' own, in a process group of its own so that what it
// starts ends with it.
class Spawned {
  public:
    explicit Spawned(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t group;
        posix_spawnattr_init(&group);
        posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&group, 0);
        if (posix_spawnp(&pid_, argv[0], &quiet, &group, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&quiet);
        posix_spawnattr_destroy(&group);
    }
    ~Spawned() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // A browser's helpers write into its profile until they are gone.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        kill(-pid_, SIGKILL);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

class X11Capture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto made = desktop::x11::make_x11_desktop();
        ASSERT_TRUE(made) << made.error().message;
        desktop_ = new desktop::Desktop(std::move(*made));
    }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        worker_ = std::make_unique<capture::UiaWorker>(*desktop_, getpid());
        ASSERT_TRUE(worker_->init());
    }

    static capture::CaptureRequest request(bool clipboard = false) {
        capture::CaptureRequest r;
        r.max_selection_characters = 18000;
        r.clipboard_fallback = clipboard;
        return r;
    }

    // Captures until `expected` comes back (the selection reaches the
    // accessibility bus a moment after the keys) or a generous deadline ends.
    capture::CaptureReply capture_until(const std::string& expected,
                                        const capture::CaptureRequest& r = request()) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto reply = worker_->capture(r);
            if ((reply && reply->selection == expected) ||
                std::chrono::steady_clock::now() > deadline) {
                return reply;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // Waits until the window manager has a window of `pid` in front.
    void wait_for_front(pid_t pid, std::chrono::seconds patience = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            const desktop::WindowHandle front = desktop_->windows->get_foreground_window();
            if (front && desktop_->windows->get_window_thread_process_id(front).process_id ==
                             static_cast<desktop::ProcessId>(pid)) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "process " << pid << " never came to the front";
    }
    void wait_for_front(FixtureApp& app) { wait_for_front(app.pid()); }

    void focus(FixtureApp& app, const std::string& widget) {
        ASSERT_EQ(app.ask("focus " + widget), "ok");
        wait_for_front(app);
    }

    // Selects the entry's second word, " beta", captures it and replaces it
    // with " delta" by pasting.
    void replace_beta_with_delta(FixtureApp& app) {
        focus(app, "entry");
        run("xdotool key --delay 30 Home ctrl+Right ctrl+shift+Right");
        auto reply = capture_until(" beta");
        ASSERT_TRUE(reply) << reply.error().message;
        auto replaced =
            capture::replace_selection(*desktop_, worker_->targets(), " delta", reply->id, true);
        ASSERT_TRUE(replaced) << replaced.error().message;
        EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste) << replaced->message;
        EXPECT_EQ(app.ask("text entry"), "alpha delta gamma");
    }

    // The window in front, as the X server places it (xdotool's figures
    // count the window manager's frame in).
    static Box front_box() {
        auto rect = desktop_->windows->get_window_rect(desktop_->windows->get_foreground_window());
        if (!rect)
            return Box{};
        return Box{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
    }

    static void expect_inside(const domain::AnchorRect& rect, const Box& box) {
        EXPECT_GE(rect.left, box.x);
        EXPECT_GE(rect.top, box.y);
        EXPECT_LE(rect.right, box.x + box.width);
        EXPECT_LE(rect.bottom, box.y + box.height);
        EXPECT_LT(rect.left, rect.right);
        EXPECT_LT(rect.top, rect.bottom);
    }

    static desktop::Desktop* desktop_;
    std::unique_ptr<capture::UiaWorker> worker_;
};

desktop::Desktop* X11Capture::desktop_ = nullptr;

TEST_F(X11Capture, KeyboardSelectionsInEachWidget) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    struct Case {
        const char* widget;
        const char* keys;
        const char* expected;
    };
    const Case cases[] = {
        {"entry", "Home ctrl+Right ctrl+shift+Right", " beta"},
        {"view", "ctrl+End shift+Home", "second line words"},
        {"label", "Home shift+End", "label text here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        focus(app, c.widget);
        run(std::string("xdotool key --delay 30 ") + c.keys);
        auto reply = capture_until(c.expected);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->selection, c.expected);
        expect_inside(reply->rect, app.geometry(c.widget));
        EXPECT_EQ(reply->process_id, static_cast<desktop::ProcessId>(app.pid()));
        ASSERT_TRUE(reply->source_application);
        EXPECT_EQ(reply->source_application->executable, "velnara_x11_fixture_app");
        EXPECT_EQ(reply->source_application->window_title, "Velnara fixture");
    }
    // The label's text cannot be edited: replacing it copies, and says so.
    auto label = capture_until("label text here");
    ASSERT_TRUE(label) << label.error().message;
    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(), "answer", label->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardCopy);
    EXPECT_EQ(replaced->message, "Automatic replacement was unavailable; the answer was copied.");
}

TEST_F(X11Capture, MouseSelectionInEntryAndView) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    for (const char* widget : {"entry", "view"}) {
        SCOPED_TRACE(widget);
        focus(app, widget);
        const Box box = app.geometry(widget);
        const int y = box.y + 10;
        // From just inside the left edge to well past the first word.
        run("xdotool mousemove " + std::to_string(box.x + 4) + " " + std::to_string(y) +
            " mousedown 1 mousemove --sync " + std::to_string(box.x + 30) + " " +
            std::to_string(y) + " mousemove --sync " + std::to_string(box.x + 200) + " " +
            std::to_string(y) + " mouseup 1");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        capture::CaptureReply reply = worker_->capture(request());
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            reply = worker_->capture(request());
        }
        ASSERT_TRUE(reply) << reply.error().message;
        const std::string line = std::string(widget) == "entry" ? "alpha beta gamma" : "first line";
        EXPECT_FALSE(reply->selection.empty());
        // Where the drag starts inside the first letter depends on the font.
        EXPECT_NE(line.find(reply->selection), std::string::npos) << reply->selection;
        EXPECT_GE(reply->selection.size(), line.size() - 2) << reply->selection;
        expect_inside(reply->rect, box);
    }
}

// Web content lives in another process: page text selected by a double-click
// leaves nothing focused, and only the walk for any selection finds it; the
// text area's selection is found from its focus.
TEST_F(X11Capture, WebKitPageTextByDoubleClickAndTextArea) {
    FixtureApp app(true, FixtureApp::Web::With);
    ASSERT_TRUE(app.ready());
    focus(app, "web");
    const Box web = app.geometry("web");
    run("xdotool mousemove " + std::to_string(web.x + 30) + " " + std::to_string(web.y + 22) +
        " click --repeat 2 --delay 80 1");
    auto reply = capture_until("pagetext");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->selection, "pagetext");
    expect_inside(reply->rect, web);
    const capture::CaptureTarget* target = worker_->targets().find(reply->id);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->element, nullptr) << "found by the first step, not the walk";

    run("xdotool mousemove " + std::to_string(web.x + 40) + " " + std::to_string(web.y + 100) +
        " click 1 key --delay 30 ctrl+a");
    // The web process tells the accessibility tree of the text area's focus
    // some time after the click (seconds on a loaded machine); until then
    // only the walk finds the selection. Captured again until it arrives.
    const auto focused_by = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        reply = capture_until("area text inside");
        ASSERT_TRUE(reply) << reply.error().message;
        target = worker_->targets().find(reply->id);
        ASSERT_NE(target, nullptr);
        if (target->element != nullptr || std::chrono::steady_clock::now() > focused_by)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply->selection, "area text inside");
    EXPECT_NE(target->element, nullptr) << "the focused text area was not found";
    expect_inside(reply->rect, web);
}

// The browser's window in front, as xdotool measures it.
Box active_window_box() {
    Box box;
    FILE* out = popen("xdotool getactivewindow getwindowgeometry --shell", "r");
    if (!out)
        return box;
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "X=%d", &box.x);
        std::sscanf(line, "Y=%d", &box.y);
        std::sscanf(line, "WIDTH=%d", &box.width);
        std::sscanf(line, "HEIGHT=%d", &box.height);
    }
    pclose(out);
    return box;
}

// Chromium with its accessibility switch on a local page whose keys select a
// few words: plain text, after an astral character, and around a second one
// (Chromium's offsets go wrong after an astral character).
TEST_F(X11Capture, ChromiumPageSelectionAlsoAfterAnAstralCharacter) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velnara-chromium-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "profile");
    std::ofstream(dir / "page.html") << R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<title>Velnara page</title></head><body>
<p id="plain">plain words for capture, in a paragraph much wider than the words</p>
<p id="second">second block</p>
<p id="astral">&#x1F600; smile then ab&#x1F600;cd end</p>
<textarea id="area" cols="40" rows="3">emoji &#x1F642; done.</textarea>
<script>
// Offsets in UTF-16 units, as the page counts them.
const ranges = {"1": ["plain", 6, 11], "2": ["astral", 3, 13], "3": ["astral", 14, 20],
                "7": ["astral", 2, 8], "8": ["astral", 14, 18]};
const areas = {"4": [6, 14], "5": [0, 8], "6": [8, 14]};
// The window's title shows what the text area holds.
document.getElementById("area").addEventListener("input", (event) => {
  document.title = event.target.value;
});
document.addEventListener("keydown", (event) => {
  if (areas[event.key]) {
    event.preventDefault();
    const area = document.getElementById("area");
    area.focus();
    area.setSelectionRange(areas[event.key][0], areas[event.key][1]);
    return;
  }
  if (event.key === "9") {
    // From the first paragraph into the second.
    document.activeElement.blur();
    const range = document.createRange();
    range.setStart(document.getElementById("plain").firstChild, 6);
    range.setEnd(document.getElementById("second").firstChild, 6);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return;
  }
  const chosen = ranges[event.key];
  if (!chosen) return;
  document.activeElement.blur();
  const text = document.getElementById(chosen[0]).firstChild;
  const range = document.createRange();
  range.setStart(text, chosen[1]);
  range.setEnd(text, chosen[2]);
  getSelection().removeAllRanges();
  getSelection().addRange(range);
});
</script></body></html>)";
    const std::string profile = "--user-data-dir=" + (dir / "profile").string();
    const std::string url = "file://" + (dir / "page.html").string();
    std::vector<std::string> args = {"chromium",
                                     "--force-renderer-accessibility",
                                     "--no-sandbox",
                                     "--no-first-run",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--password-store=basic",
                                     "--window-position=20,20",
                                     "--window-size=900,600",
                                     profile,
                                     url};
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove_dir{dir};  // declared first: removed after the browser has ended
    Spawned chromium(std::move(args));
    ASSERT_GT(chromium.pid(), 0);
    const pid_t pid = chromium.pid();

    wait_for_front(pid, 60s);
    const Box window = active_window_box();
    // Page text is anchored at its words, not at the paragraph around them.
    // A selection that begins or ends right after an astral character
    // Chromium reports as empty (in the text area, and page text that begins
    // there): it is never taken as the whole text, and the clipboard's copy
    // gives the words.
    struct Case {
        const char* key;
        const char* expected;
        bool clipboard;  // only the clipboard can read it
        bool page_text;
    };
    for (const Case& c :
         {Case{"1", "words", false, true}, Case{"2", "smile then", false, true},
          Case{"3",
               "ab\xF0\x9F\x98\x80"
               "cd",
               false, true},
          Case{"8", "ab\xF0\x9F\x98\x80", false, true}, Case{"7", " smile", true, true},
          Case{"4", "\xF0\x9F\x99\x82 done.", false, false},
          Case{"5", "emoji \xF0\x9F\x99\x82", true, false}, Case{"6", " done.", true, false}}) {
        SCOPED_TRACE(c.key);
        // The page may still be loading when the window shows: press until it answers.
        capture::CaptureReply reply;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            run(std::string("xdotool key ") + c.key);
            reply = capture_until(c.expected, request(c.clipboard));
        } while ((!reply || reply->selection != c.expected) &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->selection, c.expected);
        EXPECT_EQ(reply->process_id, static_cast<desktop::ProcessId>(pid));
        expect_inside(reply->rect, window);
        if (c.page_text && !c.clipboard) {
            EXPECT_LT(reply->rect.right - reply->rect.left, 150) << "the paragraph's box";
        }
        // Accessibility alone never widens the text area's selection.
        auto alone = worker_->capture(request(false));
        if (alone) {
            EXPECT_EQ(alone->selection, c.expected);
        }
    }

    // Page text across two blocks keeps the break between them.
    run("xdotool key 9");
    auto blocks =
        capture_until("words for capture, in a paragraph much wider than the words\nsecond");
    ASSERT_TRUE(blocks) << blocks.error().message;
    EXPECT_EQ(blocks->selection,
              "words for capture, in a paragraph much wider than the words\nsecond");

    // The selection that only the clipboard could read is pasted over.
    run("xdotool key 6");
    auto reply = capture_until(" done.", request(true));
    ASSERT_TRUE(reply) << reply.error().message;
    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(), " fine.", reply->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste) << replaced->message;
    const std::string expected_title = "emoji \xF0\x9F\x99\x82 fine.";
    std::string title;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        title = platform::utf16_to_utf8(
            desktop_->windows->get_window_text(desktop_->windows->get_foreground_window(), 512));
    } while (title.rfind(expected_title, 0) != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(title.rfind(expected_title, 0), 0u) << title;
}

TEST_F(X11Capture, PasswordFieldAndDeniedApplicationAreRefused) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "password");
    run("xdotool key --delay 30 ctrl+a");
    // Even with the clipboard allowed: a password field never copies.
    auto reply = worker_->capture(request(true));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().reason, Reason::ProtectedField);

    focus(app, "entry");
    run("xdotool key --delay 30 ctrl+a");
    ASSERT_TRUE(capture_until("alpha beta gamma"));
    for (const char* entry : {"velnara_x11_fixture_app", "FIXTURE"}) {
        capture::CaptureRequest denied = request();
        denied.application_denylist = {entry};
        auto refused = worker_->capture(denied);
        ASSERT_FALSE(refused) << entry;
        EXPECT_EQ(refused.error().reason, Reason::DeniedApplication) << entry;
    }
}

TEST_F(X11Capture, ClipboardFallbackRestoresTheClipboardByteForByte) {
    FixtureApp app(false);  // not on the accessibility bus
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();
    ASSERT_EQ(before.size(), 8u);
    EXPECT_EQ(before[2].rfind("image/png 700000 ", 0), 0u) << before[2];

    focus(app, "entry");
    run("xdotool key --delay 30 End ctrl+shift+Left");
    const Box box = app.geometry("entry");
    run("xdotool mousemove " + std::to_string(box.x + 20) + " " + std::to_string(box.y + 5));
    auto reply = capture_until("gamma", request(true));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->selection, "gamma");
    EXPECT_FALSE(reply->warning);
    EXPECT_EQ(app.clipboard_dump(), before);

    // Without the fallback there is nothing to read from this application.
    auto refused = worker_->capture(request(false));
    ASSERT_FALSE(refused);
}

// A busy application copies seconds after the copy key, when the capture
// has long answered: the clipboard it had before is still given back whole.
TEST_F(X11Capture, LateCopyAfterTheCaptureAnsweredIsUndone) {
    FixtureApp app(false);  // not on the accessibility bus
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();
    ASSERT_EQ(app.ask("copy-delay 2500"), "ok");

    focus(app, "entry");
    run("xdotool key --delay 30 End ctrl+shift+Left");
    const Box box = app.geometry("entry");
    run("xdotool mousemove " + std::to_string(box.x + 20) + " " + std::to_string(box.y + 5));
    // Whatever the capture answers (the primary selection after the copy
    // wait), it answers before the copy comes.
    (void)worker_->capture(request(true));
    EXPECT_EQ(app.ask("late-copies"), "0");

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.ask("late-copies") == "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(app.ask("late-copies"), "1");
    std::vector<std::string> after = app.clipboard_dump();
    while (after != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        after = app.clipboard_dump();
    }
    EXPECT_EQ(after, before);
}

// The copy key finds nothing selected, so the application copies nothing;
// the user, told so, selects a word there and copies it within the grace.
// That copy carries the user's key's time, after ours: it is the user's and
// stays.
TEST_F(X11Capture, UsersOwnCopyInTheTargetAfterAFailedCopyStays) {
    FixtureApp app(false);  // not on the accessibility bus
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();

    focus(app, "entry");
    run("xdotool key --delay 30 End");
    const Box box = app.geometry("entry");
    run("xdotool mousemove " + std::to_string(box.x + 20) + " " + std::to_string(box.y + 5));
    (void)worker_->capture(request(true));
    EXPECT_EQ(app.clipboard_dump(), before);  // nothing was copied

    run("xdotool key --delay 30 ctrl+shift+Left ctrl+c");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> after = app.clipboard_dump();
    while (after == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        after = app.clipboard_dump();
    }
    ASSERT_NE(after, before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().rfind("UTF8_STRING 5 ", 0), 0u) << after.front();  // "gamma"
    // A watch that took it for the late answer puts the old clipboard back
    // within a settle time and a poll: well inside this.
    const auto stays_until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < stays_until) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(app.clipboard_dump(), after);
    }
}

// The copy keys on other layouts: Ctrl+C is Ctrl and the key that types C,
// in any layout of the map, or on a layout without Latin letters the key at
// C's Latin place (where most toolkits resolve Ctrl shortcuts; GTK 3 does
// not, so this one copies nothing there and its primary selection, the last
// step, gives the text). Where no key can be found the capture fails without
// pressing Ctrl alone.
TEST_F(X11Capture, CopyKeysFollowTheLayoutAndNeverPressALoneCtrl) {
    FixtureApp app(false);  // not on the accessibility bus: only the copy keys read it
    ASSERT_TRUE(app.ready());
    focus(app, "entry");
    run("xdotool key --delay 30 End ctrl+shift+Left");
    const Box box = app.geometry("entry");
    run("xdotool mousemove " + std::to_string(box.x + 20) + " " + std::to_string(box.y + 5));
    (void)app.ask("keys");
    struct Case {
        const char* layout;  // setxkbmap's arguments
        bool captured;
        const char* keys;  // the keys the application saw
    };
    const Case cases[] = {
        {"de", true, "Control_L c"},
        {"us,ru", true, "Control_L c"},
        {"ru,us", true, "Control_L Cyrillic_es"},
        {"ru", true, "Control_L Cyrillic_es"},
        // A map whose key names say nothing of Latin places.
        {"-layout ru -keycodes evdev", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        run(std::string("setxkbmap ") + c.layout);
        auto reply = worker_->capture(request(true));
        if (c.captured) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->selection, "gamma");
        } else {
            EXPECT_FALSE(reply);
        }
        EXPECT_EQ(app.ask("keys"), c.keys);
    }
    run("setxkbmap us");
    auto reply = worker_->capture(request(true));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->selection, "gamma");
}

TEST_F(X11Capture, ReplacePastesOverTheSelectionAndGivesTheClipboardBack) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    capture::CopyReply copied = capture::put_clipboard_text(*desktop_, "kept \xE2\x82\xAC text");
    ASSERT_TRUE(copied);

    focus(app, "entry");
    run("xdotool key --delay 30 Home ctrl+Right ctrl+shift+Right");
    auto reply = capture_until(" beta");
    ASSERT_TRUE(reply) << reply.error().message;
    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(),
                                   " \xCE\xB4\xCE\xB5\xCE\xBB\xCF\x84\xCE\xB1", reply->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste);
    EXPECT_EQ(app.ask("text entry"), "alpha \xCE\xB4\xCE\xB5\xCE\xBB\xCF\x84\xCE\xB1 gamma");

    // The clipboard holds what it held before, as other applications read it.
    const auto dump = app.clipboard_dump();
    const std::string kept = "kept \xE2\x82\xAC text";
    ASSERT_GE(dump.size(), 1u);
    EXPECT_EQ(dump[0].rfind("UTF8_STRING " + std::to_string(kept.size()) + " ", 0), 0u) << dump[0];
}

TEST_F(X11Capture, StoppedApplicationFailsWithinTheTimeLimits) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "entry");
    run("xdotool key --delay 30 ctrl+a");
    ASSERT_TRUE(capture_until("alpha beta gamma"));
    auto runtime = capture::SelectionRuntime::start(*desktop_);
    ASSERT_TRUE(runtime);
    kill(app.pid(), SIGSTOP);
    domain::CapturePreferences preferences;
    const auto started = std::chrono::steady_clock::now();
    auto result = (*runtime)->capture(preferences, false, capture::MouseGesture{}, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    kill(app.pid(), SIGCONT);
    EXPECT_FALSE(result);
    // The runtime's own wait for its worker bounds it.
    EXPECT_LT(took, 6s);
}

TEST_F(X11Capture, DragAndDoubleClickEachMakeOneGesture) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    const Box box = app.geometry("view");
    auto hook =
        capture::start_mouse_hook(*desktop_, capture::init_gesture_state(*desktop_->windows), 5s);
    ASSERT_TRUE(hook.gestures);
    const std::string x0 = std::to_string(box.x + 10), x1 = std::to_string(box.x + 120);
    const std::string y = std::to_string(box.y + 10);
    // At a hand's pace: the hook reads the pointer when it receives each
    // button event, and a loaded machine may deliver them late.
    run("xdotool mousemove " + x0 + " " + y + " mousedown 1 sleep 0.1 mousemove --sync " + x1 +
        " " + y + " sleep 0.1 mouseup 1");
    auto drag = hook.gestures->receive_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->kind, capture::MouseGestureKind::Drag);
    EXPECT_EQ(drag->start_x, box.x + 10);
    EXPECT_EQ(drag->end_x, box.x + 120);

    run("xdotool sleep 0.5 mousemove " + x0 + " " + y + " click --repeat 2 --delay 80 1");
    auto twice = hook.gestures->receive_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->kind, capture::MouseGestureKind::DoubleClick);
    // Nothing more: each gesture is reported once.
    EXPECT_FALSE(hook.gestures->receive_until(std::chrono::steady_clock::now() + 700ms));
}

// What may change a selection without a gesture is counted: keys, any
// button (the wheel here), another window in front; the pointer's motion
// alone is not.
TEST_F(X11Capture, TheHookCountsKeysButtonsAndAnotherWindowButNotMotion) {
    FixtureApp first, second;
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    focus(first, "view");
    auto hook =
        capture::start_mouse_hook(*desktop_, capture::init_gesture_state(*desktop_->windows), 5s);
    ASSERT_TRUE(hook.gestures);
    const auto count = [&] {
        auto activity = desktop_->mouse_hook->input_activity();
        return activity ? std::optional<std::uint64_t>(activity->count) : std::nullopt;
    };
    ASSERT_TRUE(count());
    // Whether the count moves within `patience` of `act` (the hook's thread
    // counts what it reads, a moment after the server sent it).
    const auto moves = [&](const std::function<void()>& act, std::chrono::milliseconds patience) {
        const auto before = count();
        act();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (count() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return count() != before;
    };
    const Box box = first.geometry("view");
    const std::string x = std::to_string(box.x + 20), y = std::to_string(box.y + 20);
    EXPECT_FALSE(
        moves([&] { run("xdotool mousemove " + x + " " + y + " mousemove_relative 40 30"); }, 1s));
    EXPECT_TRUE(moves([&] { run("xdotool key shift"); }, 10s));
    EXPECT_TRUE(moves([&] { run("xdotool click 5"); }, 10s));
    EXPECT_TRUE(moves([&] { focus(second, "view"); }, 10s));
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// The shell's side of automatic capture: what the monitor showed and sent.
class RecordingHost final : public capture::CaptureHost {
  public:
    std::expected<domain::CapturePreferences, capture::SettingsUnavailable>
    read_capture_preferences() override {
        ++cycles;
        domain::CapturePreferences preferences;
        preferences.automatic_capture = true;
        // No copy keys unless a test asks for them: what is shown comes from
        // the accessibility bus alone.
        preferences.clipboard_fallback = clipboard_fallback;
        return preferences;
    }
    void place_toolbar(const domain::SelectionCaptured& captured) override {
        std::lock_guard lock(mutex);
        shown.push_back(captured.context.selection);
    }
    void show_chat_window() override {}
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::string> shown_now() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::vector<std::pair<std::string, std::string>> events_now() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::atomic<int> cycles{0};
    bool clipboard_fallback = false;  // set before the monitor starts
    std::mutex mutex;                 // guards shown and events
    std::vector<std::string> shown;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(X11Capture, AutomaticCaptureShowsADragAndADoubleClickOnceEach) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    const Box box = app.geometry("view");
    const std::string y = std::to_string(box.y + 10);
    run("xdotool mousemove " + std::to_string(box.x + 15) + " " + y);

    auto host = std::make_shared<RecordingHost>();
    auto runtime = capture::SelectionRuntime::start(*desktop_);
    ASSERT_TRUE(runtime);
    capture::SelectionMonitor monitor = capture::start_selection_monitor(*desktop_, host, *runtime);
    ASSERT_TRUE(monitor.running());
    // The first cycle comes after the hook is in place.
    const auto started = std::chrono::steady_clock::now();
    while (host->cycles == 0 && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(host->cycles, 0);

    const auto wait_for_shown = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (host->shown_now().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return host->shown_now();
    };
    // At a hand's pace, as in the hook's own test.
    run("xdotool mousemove " + std::to_string(box.x + 4) + " " + y + " mousedown 1 sleep 0.1 " +
        "mousemove --sync " + std::to_string(box.x + 200) + " " + y + " sleep 0.1 mouseup 1");
    auto shown = wait_for_shown(1);
    ASSERT_EQ(shown.size(), 1u);
    // Where the drag starts inside the first letter depends on the font.
    EXPECT_NE(std::string("first line").find(shown[0]), std::string::npos) << shown[0];
    EXPECT_GE(shown[0].size(), 8u) << shown[0];

    run("xdotool sleep 0.5 mousemove " + std::to_string(box.x + 15) + " " + y +
        " click --repeat 2 --delay 80 1");
    shown = wait_for_shown(2);
    const auto described = [&] {
        std::string all;
        for (const auto& [event, payload] : host->events_now())
            all += event + " " + payload + "\n";
        return all;
    };
    ASSERT_EQ(shown.size(), 2u) << described();
    EXPECT_EQ(shown[1], "first") << described();

    // A few more cycles see the same selection and show nothing again.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(host->shown_now().size(), 2u) << described();
    int captured_events = 0;
    for (const auto& [event, payload] : host->events_now()) {
        EXPECT_EQ(event, capture::selection_captured_event) << payload;
        captured_events += event == capture::selection_captured_event;
    }
    EXPECT_EQ(captured_events, 2);
}

// With automatic capture and the copy keys on, dragging a window by its
// title bar moves it and nothing else: no toolbar, no report, no key.
TEST_F(X11Capture, DraggingAWindowByItsTitleBarIsNoSelectionGesture) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    run("xdotool key --delay 30 ctrl+End");
    auto host = std::make_shared<RecordingHost>();
    host->clipboard_fallback = true;
    auto runtime = capture::SelectionRuntime::start(*desktop_);
    ASSERT_TRUE(runtime);
    capture::SelectionMonitor monitor = capture::start_selection_monitor(*desktop_, host, *runtime);
    const auto started = std::chrono::steady_clock::now();
    while (host->cycles == 0 && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(host->cycles, 0);
    (void)app.ask("keys");

    const Box before = front_box();
    // The title bar: just above the window's own area, in the frame.
    const std::string x = std::to_string(before.x + 100), y = std::to_string(before.y - 10);
    // The window manager starts a move once the pointer has gone a few
    // pixels, and moves the window with the motion after that.
    std::string moves;
    for (int step = 1; step <= 6; ++step) {
        moves += " mousemove --sync " + std::to_string(before.x + 100 + 25 * step) + " " +
                 std::to_string(before.y - 10 + 15 * step) + " sleep 0.05";
    }
    run("xdotool mousemove " + x + " " + y + " mousedown 1 sleep 0.1" + moves +
        " sleep 0.1 mouseup 1");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (front_box().x == before.x && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(front_box().x, before.x) << "the window did not move";
    std::this_thread::sleep_for(1500ms);  // the gesture's cycle, had there been one
    EXPECT_TRUE(host->shown_now().empty()) << host->shown_now()[0];
    EXPECT_TRUE(host->events_now().empty()) << host->events_now()[0].second;
    EXPECT_EQ(app.ask("keys"), "") << "keys reached the application";
}

// Once input has been quiet the monitor stops looking on its own; a
// selection made with the keyboard after that is still shown, since the
// hook counts keys too.
TEST_F(X11Capture, AutomaticCaptureShowsAKeyboardSelectionMadeAfterAQuietSpell) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    run("xdotool key --delay 30 ctrl+Home");

    auto host = std::make_shared<RecordingHost>();
    auto runtime = capture::SelectionRuntime::start(*desktop_);
    ASSERT_TRUE(runtime);
    capture::SelectionMonitor monitor = capture::start_selection_monitor(*desktop_, host, *runtime);
    ASSERT_TRUE(monitor.running());
    const auto started = std::chrono::steady_clock::now();
    while (host->cycles == 0 && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(host->cycles, 0);
    // A look a settle time after the last key, which stands from then on.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(host->shown_now().empty()) << host->shown_now()[0];

    run("xdotool key --delay 30 ctrl+End shift+Home");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host->shown_now().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(host->shown_now().size(), 1u);
    EXPECT_EQ(host->shown_now()[0], "second line words");
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// What the code under `body` writes to standard error.
template <class F>
std::string standard_error_of(F body) {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// A Wayland session (even with an X server for older applications) starts
// the program, and every capture, copy and look-up is refused, saying why.
TEST(WaylandSession, EveryCaptureFailsAndTheDiagnosticNamesWayland) {
    struct Case {
        const char* variable;
        const char* value;
    };
    for (const Case& c :
         {Case{"WAYLAND_DISPLAY", "wayland-0"}, Case{"XDG_SESSION_TYPE", "wayland"}}) {
        SCOPED_TRACE(c.variable);
        ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
        const std::string said = standard_error_of([] {
            auto session = desktop::x11::make_desktop_for_session();
            ASSERT_TRUE(session);
            ASSERT_TRUE(session->windows);
            auto runtime = capture::SelectionRuntime::start(*session);
            ASSERT_TRUE(runtime);
            domain::CapturePreferences preferences;
            capture::MouseGesture drag;
            drag.kind = capture::MouseGestureKind::Drag;
            drag.end_x = 40;
            for (bool automatic : {false, true}) {
                auto result = (*runtime)->capture(preferences, automatic, drag, 0);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().reason, Reason::AccessDenied);
            }
            EXPECT_FALSE(capture::put_clipboard_text(*session, "text"));
            EXPECT_TRUE(capture::list_running_applications(*session->windows).empty());
            for (const auto& check : capture::clipboard_diagnostics(*session).checks)
                EXPECT_FALSE(check.available);
        });
        unsetenv(c.variable);
        EXPECT_NE(said.find("Wayland session"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// The owner of an X selection, asked on a connection of the test's own.
Window selection_owner(const char* selection) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection, False));
    XCloseDisplay(display);
    return owner;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// A terminal runs a script that counts the interrupts it receives. Neither
// with nothing selected nor with a line selected with the mouse does a
// capture send it a key: the selection comes from the primary selection,
// the clipboard keeps its owner, and a replacement is refused.
TEST_F(X11Capture, TerminalsGetNoKeysAndTheirSelectionComesFromPrimary) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velnara-terminal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path script = dir / "count.sh";
    const std::filesystem::path counted = dir / "interrupts";
    std::ofstream(script) << "n=0\n"
                             "trap 'n=$((n+1)); echo $n > \"$1\"' INT\n"
                             "printf 'alpha termword omega\\n'\n"
                             "while :; do sleep 0.2; done\n";
    struct Terminal {
        const char* name;
        std::vector<std::string> args;
    };
    const Terminal terminals[] = {
        {"xterm",
         {"xterm", "-geometry", "80x10+30+30", "-e", "bash", script.string(), counted.string()}},
        {"xfce4-terminal",
         {"xfce4-terminal", "--disable-server", "--hide-menubar", "--hide-toolbar",
          "--hide-scrollbar", "--geometry", "80x10+30+30", "-x", "bash", script.string(),
          counted.string()}},
    };
    for (const Terminal& t : terminals) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove(counted);
        Spawned terminal(t.args);
        ASSERT_GT(terminal.pid(), 0);
        wait_for_front(terminal.pid(), 30s);
        std::this_thread::sleep_for(1s);  // the script has printed its line
        ASSERT_TRUE(capture::put_clipboard_text(*desktop_, "kept"));
        const Window clipboard_owner = selection_owner("CLIPBOARD");
        ASSERT_NE(clipboard_owner, 0u);
        const Box window = front_box();

        // Nothing selected: refused at once, as an empty selection.
        auto nothing = worker_->capture(request(true));
        ASSERT_FALSE(nothing);
        EXPECT_EQ(nothing.error().reason, Reason::EmptySelection) << nothing.error().message;

        // A line selected with the mouse.
        run("xdotool mousemove " + std::to_string(window.x + 30) + " " +
            std::to_string(window.y + 8) + " click --repeat 3 --delay 80 1");
        capture::CaptureReply reply = worker_->capture(request(true));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((!reply || trimmed(reply->selection) != "alpha termword omega") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            reply = worker_->capture(request(true));
        }
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(trimmed(reply->selection), "alpha termword omega");
        expect_inside(reply->rect, window);

        // A replacement is copied, never pasted.
        auto replaced = capture::replace_selection(*desktop_, worker_->targets(),
                                                   "answer\nsecond line", reply->id, true);
        ASSERT_TRUE(replaced) << replaced.error().message;
        EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardCopy);
        EXPECT_FALSE(replaced->replaced);
        EXPECT_EQ(replaced->message, capture::paste_unavailable_message);

        // Automatic capture, with the clipboard fallback on as it is by
        // default: a drag over the line shows it, again without a key.
        {
            auto host = std::make_shared<RecordingHost>();
            host->clipboard_fallback = true;
            auto runtime = capture::SelectionRuntime::start(*desktop_);
            ASSERT_TRUE(runtime);
            capture::SelectionMonitor monitor =
                capture::start_selection_monitor(*desktop_, host, *runtime);
            const auto started = std::chrono::steady_clock::now();
            while (host->cycles == 0 && std::chrono::steady_clock::now() - started < 10s)
                std::this_thread::sleep_for(20ms);
            const std::string y = std::to_string(window.y + 8);
            run("xdotool mousemove " + std::to_string(window.x + 4) + " " + y +
                " mousedown 1 sleep 0.1 mousemove --sync " + std::to_string(window.x + 60) + " " +
                y + " sleep 0.1 mouseup 1");
            // The line selected before may be shown first; the drag's part of it follows.
            const std::string line = "alpha termword omega";
            const auto dragged = [&] {
                for (const std::string& shown : host->shown_now()) {
                    if (!shown.empty() && shown.size() < line.size() && line.rfind(shown, 0) == 0)
                        return true;
                }
                return false;
            };
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!dragged() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(dragged()) << ::testing::PrintToString(host->shown_now());
        }

        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(file_text(counted), "") << "the script was interrupted";
        EXPECT_EQ(selection_owner("CLIPBOARD"), clipboard_owner);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A clipboard with text, HTML, an image over 256 KB (which travels in
// increments) and a binary format of its own is pasted over and given back
// byte for byte.
TEST_F(X11Capture, ReplaceGivesARichClipboardBackWhole) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();
    ASSERT_EQ(before.size(), 8u);

    ASSERT_NO_FATAL_FAILURE(replace_beta_with_delta(app));
    EXPECT_EQ(app.clipboard_dump(), before);
}

// The anchor is the selected characters' box, within a few pixels.
void expect_at(const domain::AnchorRect& rect, const Box& selected) {
    constexpr int slack = 4;
    EXPECT_NEAR(rect.left, selected.x, slack);
    EXPECT_NEAR(rect.top, selected.y, slack);
    EXPECT_LE(rect.right, selected.x + selected.width + slack);
    EXPECT_LE(rect.bottom, selected.y + selected.height + slack);
    EXPECT_LT(rect.left, rect.right);
    EXPECT_LT(rect.top, rect.bottom);
}

// GTK 4 (4.8) reports boxes relative to its window, inside the margin its
// own title bar brings, and no object below a window as showing: the view
// in a scrolled window is found, the anchor is the selected words, and a
// replacement pastes.
TEST_F(X11Capture, Gtk4TextViewIsAnchoredAtItsSelectionAndReplaced) {
    FixtureApp app(true, FixtureApp::Web::Without, VELNARA_FIXTURE_APP4);
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    run("xdotool key --delay 30 ctrl+End shift+Home");
    auto reply = capture_until("second line words");
    ASSERT_TRUE(reply) << reply.error().message;
    expect_inside(reply->rect, front_box());
    expect_at(reply->rect, app.geometry_of("selection view"));

    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(), "new words", reply->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste) << replaced->message;
    EXPECT_EQ(app.ask("text view"), "first line here\\nnew words");
}

// An application scaled twice reports logical pixels: the anchor is the
// selected words' box in the screen's pixels, inside the text view.
TEST_F(X11Capture, ScaledApplicationIsAnchoredAtItsSelection) {
    FixtureApp app(true, FixtureApp::Web::Without, VELNARA_FIXTURE_APP, {"GDK_SCALE=2"});
    ASSERT_TRUE(app.ready());
    focus(app, "view");
    run("xdotool key --delay 30 ctrl+End shift+Home ctrl+shift+Right");
    auto reply = capture_until(" line words");
    ASSERT_TRUE(reply) << reply.error().message;
    const Box logical = app.geometry("view");
    const Box view{logical.x * 2, logical.y * 2, logical.width * 2, logical.height * 2};
    expect_inside(reply->rect, view);
    EXPECT_LT(reply->rect.right - reply->rect.left, view.width / 2) << "the view's box";
}

// Text views whose boxes are off as two toolkits have them: the KDE
// editor component's flat boxes right of the characters (and its range boxes
// a line too high), Konsole's counted from the terminal's corner. The
// anchor is the selected characters in each, on one line and across two.
TEST_F(X11Capture, ToolkitsOwnBoxesAreAnchoredAtTheSelection) {
    FixtureApp app(true, FixtureApp::Web::Without, VELNARA_FIXTURE_APP,
                   {"VELNARA_FIXTURE_QUIRKS=1"});
    ASSERT_TRUE(app.ready());
    struct Case {
        const char* view;
        const char* keys;
        const char* text;
    };
    const Case cases[] = {
        {"flat", "ctrl+Home ctrl+Right shift+ctrl+Right", " first"},
        {"flat", "ctrl+Home shift+Down shift+ctrl+Right", "flat first line\nflat"},
        {"term", "ctrl+Home ctrl+Right shift+ctrl+Right", " termword"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.view) + ": " + c.text);
        focus(app, c.view);
        run(std::string("xdotool key --delay 30 ") + c.keys);
        auto reply = capture_until(c.text);
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_EQ(reply->selection, c.text);
        expect_at(reply->rect, app.geometry_of(std::string("selection ") + c.view));
    }
}

// The element under the pointer is asked for as the application counts:
// a scaled application in its logical pixels, GTK 4 from its window's
// corner. The text view under the view's centre is found in both.
TEST_F(X11Capture, ElementUnderThePointerIsFoundAsTheApplicationCounts) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> env;
        int logical_scale;  // the fixture answers in pixels this many times smaller
    };
    const Case cases[] = {
        {"GDK_SCALE=2", VELNARA_FIXTURE_APP, {"GDK_SCALE=2"}, 2},
        {"GTK 4", VELNARA_FIXTURE_APP4, {}, 1},
    };
    auto automation = desktop_->com->create_ui_automation();
    ASSERT_TRUE(automation && *automation);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureApp app(true, FixtureApp::Web::Without, c.program, c.env);
        ASSERT_TRUE(app.ready());
        focus(app, "view");
        const Box logical = app.geometry("view");
        const int k = c.logical_scale;
        const Box view{logical.x * k, logical.y * k, logical.width * k, logical.height * k};
        const desktop::Point centre{view.x + view.width / 2, view.y + view.height / 2};
        auto found = (*automation)->element_from_point(centre);
        ASSERT_TRUE(found && *found);
        auto pattern = (*found)->get_current_text_pattern();
        EXPECT_TRUE(pattern && *pattern) << "not the text view";
        auto box = (*found)->get_current_bounding_rectangle();
        ASSERT_TRUE(box);
        EXPECT_LE(box->left, centre.x);
        EXPECT_LE(box->top, centre.y);
        EXPECT_GT(box->right, centre.x);
        EXPECT_GT(box->bottom, centre.y);
    }
}

// A selection across paragraph objects of a document without text of its
// own (LibreOffice's) is every paragraph's selected part, in order, the
// empty paragraph between them passed over.
TEST_F(X11Capture, SelectionAcrossParagraphObjectsIsCapturedWhole) {
    FixtureApp app(true, FixtureApp::Web::Without, VELNARA_FIXTURE_APP,
                   {"VELNARA_FIXTURE_QUIRKS=1"});
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("paragraphs-select"), "ok");
    wait_for_front(app);
    auto reply = capture_until("paragraph words\nthird");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->selection, "paragraph words\nthird");
    expect_inside(reply->rect, front_box());
    // Unchanged, the selection across paragraphs is pasted over, not refused as changed.
    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(), "joined", reply->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste) << replaced->message;
}

// A Qt 5 plain-text editor reports every line at the first line's height:
// the anchor still follows the selected line down the text.
TEST_F(X11Capture, Qt5PlainTextLinesAreAnchoredAtTheirOwnHeight) {
    if (std::system("command -v featherpad >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "FeatherPad is not installed";
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("velnara-lines-" + std::to_string(getpid()));
    {
        std::ofstream out(file);
        for (int i = 1; i <= 24; ++i)
            out << "line number " << i << " words\n";
    }
    Spawned editor({"featherpad", "--standalone", file.string()});
    wait_for_front(editor.pid(), 30s);
    std::this_thread::sleep_for(1s);
    std::vector<int> tops;
    for (int line : {2, 19}) {
        SCOPED_TRACE(line);
        run("xdotool key --delay 40 ctrl+Home");
        for (int i = 1; i < line; ++i)
            run("xdotool key Down");
        run("xdotool key --delay 40 Home shift+End");
        const std::string expected = "line number " + std::to_string(line) + " words";
        auto reply = capture_until(expected);
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_EQ(reply->selection, expected);
        expect_inside(reply->rect, front_box());
        std::fprintf(stderr, "line %d: %d %d %d %d\n", line, reply->rect.left, reply->rect.top,
                     reply->rect.right, reply->rect.bottom);
        tops.push_back(reply->rect.top);
    }
    // Seventeen lines apart, at a dozen pixels or more a line.
    EXPECT_GT(tops[1] - tops[0], 17 * 12);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace velnara

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_selection.hpp"

namespace velnara {
namespace {

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The most this process's resident memory grew while `work` ran.
template <class F>
std::size_t peak_growth_during(F work) {
    const std::size_t before = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_bytes());
            std::this_thread::sleep_for(20ms);
        }
    });
    work();
    done = true;
    sampler.join();
    return peak > before ? peak - before : 0;
}

// Busy threads that load the machine while they live.
class Load {
  public:
    explicit Load(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!done_)
                    x = x * 6364136223846793005u + 1;
            });
        }
    }
    ~Load() {
        done_ = true;
        for (auto& t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A client of the tests' own on a connection of its own, with a window and a
// thread that handles the connection's events until the client is destroyed.
class OwnClient {
  public:
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;
    Window window() const { return window_; }

  protected:
    OwnClient() : display_(platform::x11::open_display()) {
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    }
    virtual ~OwnClient() = default;

    // The derived constructor's last step: what it set up reaches the server
    // before the thread starts.
    void start() {
        XSync(display_.get(), False);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // The derived destructor's first step: the thread ends before the members
    // it uses do.
    void stop() {
        thread_.request_stop();
        thread_.join();
    }
    virtual void run(std::stop_token stop) = 0;

    platform::x11::DisplayPtr display_;  // its errors (a requestor gone) are only recorded
    Window window_ = None;

  private:
    std::jthread thread_;
};

// A clipboard owner that serves no one well: a transfer in increments that
// never ends, one that announces a gigabyte, or 64 targets each answered
// just inside a second. It takes the clipboard when told to, or as soon as
// someone else has taken it (as if it answered the copy key itself).
class HostileOwner final : public OwnClient {
  public:
    enum class Mode { EndlessIncr, GigabyteIncr, SlowTargets };

    explicit HostileOwner(Mode mode) : mode_(mode) {
        Display* d = display_.get();
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        int event_base = 0, error_base = 0;
        XFixesQueryExtension(d, &event_base, &error_base);
        fixes_event_ = event_base + XFixesSelectionNotify;
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask);
        start();
    }
    ~HostileOwner() override { stop(); }
    void take_now() { take_now_ = true; }
    void take_after_someone_else() { steal_ = true; }

  private:
    struct Transfer {
        Window requestor;
        Atom property;
        std::uint64_t sent = 0;
    };

    void run(std::stop_token stop) override {
        Display* d = display_.get();
        while (!stop.stop_requested()) {
            if (take_now_.exchange(false)) {
                XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
                XFlush(d);
            }
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(delayed_, [&](const std::pair<std::chrono::steady_clock::time_point,
                                                        XSelectionRequestEvent>& r) {
                if (r.first > now)
                    return false;
                reply(r.second, true, 8);
                return true;
            });
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 10);
        }
    }

    void handle(const XEvent& event) {
        Display* d = display_.get();
        if (event.type == fixes_event_) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner != window_ && notify.owner != None && steal_.exchange(false)) {
                XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
                XFlush(d);
            }
            return;
        }
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            char* atom_text = XGetAtomName(d, request.target);
            const std::string target = atom_text ? atom_text : "";
            if (atom_text)
                XFree(atom_text);
            if (target == "TARGETS") {
                std::vector<Atom> atoms{XInternAtom(d, "TARGETS", False)};
                if (mode_ == Mode::SlowTargets) {
                    for (int i = 0; i < 64; ++i) {
                        const std::string name = "application/x-slow-" + std::to_string(i);
                        atoms.push_back(XInternAtom(d, name.c_str(), False));
                    }
                } else {
                    atoms.push_back(XInternAtom(d, "UTF8_STRING", False));
                    atoms.push_back(XInternAtom(d, "application/x-hostile", False));
                }
                XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                                static_cast<int>(atoms.size()));
                notify(request, true);
            } else if (mode_ == Mode::SlowTargets) {
                delayed_.emplace_back(std::chrono::steady_clock::now() + 900ms, request);
            } else {
                XSelectInput(d, request.requestor, PropertyChangeMask);
                const long announced = mode_ == Mode::GigabyteIncr ? (1L << 30) : (64L << 20);
                XChangeProperty(d, request.requestor, request.property,
                                XInternAtom(d, "INCR", False), 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&announced), 1);
                transfers_.push_back(Transfer{request.requestor, request.property});
                notify(request, true);
            }
            return;
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            for (Transfer& t : transfers_) {
                if (t.requestor != event.xproperty.window || t.property != event.xproperty.atom)
                    continue;
                static const std::vector<unsigned char> chunk(256 * 1024, 'a');
                const bool over = mode_ == Mode::GigabyteIncr && t.sent >= (1ULL << 30);
                XChangeProperty(d, t.requestor, t.property, XInternAtom(d, "UTF8_STRING", False), 8,
                                PropModeReplace, chunk.data(),
                                over ? 0 : static_cast<int>(chunk.size()));
                t.sent += chunk.size();
                XFlush(d);
            }
        }
    }

    void reply(const XSelectionRequestEvent& request, bool ok, int) {
        Display* d = display_.get();
        const char data[] = "slow data";
        XChangeProperty(d, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data), sizeof data - 1);
        notify(request, ok);
    }

    void notify(const XSelectionRequestEvent& request, bool ok) {
        platform::x11::notify_selection(display_.get(), request, ok ? request.property : None);
    }

    const Mode mode_;
    Atom clipboard_ = None;
    int fixes_event_ = 0;
    std::atomic<bool> take_now_{false};
    std::atomic<bool> steal_{false};
    // The owner thread's own:
    std::vector<Transfer> transfers_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, XSelectionRequestEvent>> delayed_;
};

// Against each hostile owner, holding the clipboard before the capture or
// answering the copy key: the capture ends in bounded time and memory, a
// clipboard it changed is given back, and stopping the capture runtime (what
// the program does on SIGTERM) ends it within a second or two.
TEST_F(X11Capture, HostileClipboardOwnersCostBoundedTimeAndMemory) {
    FixtureApp app(false);  // not on the accessibility bus: only the copy key reads it
    ASSERT_TRUE(app.ready());
    constexpr std::size_t memory_bound = 300u << 20;
    const std::pair<HostileOwner::Mode, const char*> modes[] = {
        {HostileOwner::Mode::EndlessIncr, "endless increments"},
        {HostileOwner::Mode::GigabyteIncr, "a gigabyte in increments"},
        {HostileOwner::Mode::SlowTargets, "64 slow targets"},
    };
    // A capture while the owner holds or takes the clipboard: it fails, in
    // bounded time and memory.
    const auto expect_refused_within_bounds = [&] {
        capture::CaptureReply reply;
        const auto started = std::chrono::steady_clock::now();
        const std::size_t grew =
            peak_growth_during([&] { reply = worker_->capture(request(true)); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        EXPECT_LT(grew, memory_bound);
        EXPECT_FALSE(reply);
    };
    for (const auto& [mode, name] : modes) {
        SCOPED_TRACE(name);
        focus(app, "entry");
        run("xdotool key --delay 30 End ctrl+shift+Left");

        // Holding the clipboard: its snapshot gives up, and it keeps its clipboard.
        {
            HostileOwner hostile(mode);
            hostile.take_now();
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (selection_owner("CLIPBOARD") != hostile.window() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_EQ(selection_owner("CLIPBOARD"), hostile.window());
            expect_refused_within_bounds();
            EXPECT_EQ(selection_owner("CLIPBOARD"), hostile.window());
        }

        // Answering the copy key: the user's clipboard comes back.
        {
            ASSERT_EQ(app.ask("clipboard-set"), "ok");
            const std::vector<std::string> before = app.clipboard_dump();
            HostileOwner hostile(mode);
            hostile.take_after_someone_else();
            expect_refused_within_bounds();
            EXPECT_EQ(app.clipboard_dump(), before);
        }

        // Stopped in the middle of a transfer.
        {
            HostileOwner hostile(mode);
            hostile.take_now();
            std::this_thread::sleep_for(200ms);
            auto runtime = capture::SelectionRuntime::start(*desktop_);
            ASSERT_TRUE(runtime);
            domain::CapturePreferences preferences;
            preferences.clipboard_fallback = true;
            std::thread capturing(
                [&] { (void)(*runtime)->capture(preferences, false, capture::MouseGesture{}, 0); });
            std::this_thread::sleep_for(700ms);
            const auto stopping = std::chrono::steady_clock::now();
            (*runtime)->shutdown();
            EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
            capturing.join();
        }
    }
}

// A late reader, on a loaded machine: the earlier clipboard is put back
// only after the application has read the answer, so the answer is what it
// pastes and the clipboard is whole afterwards. An application that reads
// later than the bound still pastes the answer, never the earlier clipboard,
// and the reply says the answer was copied.
TEST_F(X11Capture, ReplaceWaitsForAnApplicationThatReadsTheClipboardLate) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();
    const std::string answer = "answer";
    {
        Load load(4);
        ASSERT_EQ(app.ask("paste-delay 900"), "ok");
        ASSERT_NO_FATAL_FAILURE(replace_beta_with_delta(app));
        EXPECT_EQ(app.clipboard_dump(), before);
    }

    ASSERT_EQ(app.ask("paste-delay 4500"), "ok");
    run("xdotool key --delay 30 End ctrl+shift+Left");
    auto reply = capture_until("gamma");
    ASSERT_TRUE(reply) << reply.error().message;
    auto copied =
        capture::replace_selection(*desktop_, worker_->targets(), "omega", reply->id, true);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->method, domain::ReplaceMethod::ClipboardCopy);
    EXPECT_EQ(copied->message, capture::paste_unavailable_message);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        text = app.ask("text entry");
    } while (text == "alpha delta gamma" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(text, "alpha delta omega");
}

}  // namespace
}  // namespace velnara

#include "capture/clipboard_snapshot.hpp"
#include "capture/desktop/x11/x11_clipboard.hpp"

namespace velnara {
namespace {

// One selection conversion on `window` (increments included); none when
// refused or not answered within a few seconds.
std::optional<std::pair<Atom, std::vector<unsigned char>>> convert_selection(Display* d,
                                                                             Window window,
                                                                             Atom selection,
                                                                             Atom target) {
    const Atom property = XInternAtom(d, "VELNARA_TEST_DATA", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XConvertSelection(d, selection, target, property, window, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const auto next = [&](auto wanted) -> std::optional<XEvent> {
        while (std::chrono::steady_clock::now() < deadline) {
            XEvent event;
            if (XCheckIfEvent(
                    d, &event,
                    [](Display*, XEvent* e, XPointer arg) -> Bool {
                        return (*reinterpret_cast<decltype(wanted)*>(arg))(*e);
                    },
                    reinterpret_cast<XPointer>(&wanted))) {
                return event;
            }
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 10);
        }
        return std::nullopt;
    };
    const auto take = [&](Atom& type) {
        std::vector<unsigned char> bytes;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        if (data) {
            const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
            bytes.assign(data, data + count * unit);
            XFree(data);
        }
        XFlush(d);
        return bytes;
    };
    auto notified = next([&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window &&
               e.xselection.target == target;
    });
    if (!notified || notified->xselection.property == None)
        return std::nullopt;
    Atom type = None;
    std::vector<unsigned char> bytes = take(type);
    if (type != incr)
        return std::pair{type, bytes};
    bytes.clear();
    for (;;) {
        auto part = next([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        });
        if (!part)
            return std::nullopt;
        Atom part_type = None;
        std::vector<unsigned char> piece = take(part_type);
        if (part_type == None)
            continue;  // the notice of an earlier write, already taken
        if (piece.empty())
            return std::pair{type, bytes};
        type = part_type;
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
}

// A clipboard manager of the tests' own, as the freedesktop convention has
// it: asked to SAVE_TARGETS, it reads each target the clipboard's owner
// names and answers; once the clipboard has no owner it takes it and serves
// what it saved.
class ClipboardManager final : public OwnClient {
  public:
    ClipboardManager() {
        Display* d = display_.get();
        XSelectInput(d, window_, PropertyChangeMask);
        XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
        start();
    }
    ~ClipboardManager() override { stop(); }
    int saves() const { return saves_; }

  private:
    void run(std::stop_token stop) override {
        Display* d = display_.get();
        const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        while (!stop.stop_requested()) {
            if (saves_ > 0 && !owning_ && XGetSelectionOwner(d, clipboard) == None) {
                XSetSelectionOwner(d, clipboard, window_, CurrentTime);
                owning_ = true;
            }
            XEvent event;
            while (XCheckTypedWindowEvent(d, window_, SelectionRequest, &event))
                answer(event.xselectionrequest);
            XFlush(d);
            std::this_thread::sleep_for(10ms);
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        bool ok = false;
        if (request.target == XInternAtom(d, "SAVE_TARGETS", False)) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, request.requestor, request.property, 0, 4096, False, XA_ATOM,
                               &type, &format, &count, &after, &data);
            std::vector<Atom> targets;
            if (data) {
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                targets.assign(atoms, atoms + count);
                XFree(data);
            }
            for (Atom target : targets) {
                if (auto read = convert_selection(d, window_, clipboard, target))
                    saved_[target] = std::move(*read);
            }
            ok = !saved_.empty();
            saves_ += ok ? 1 : 0;
        } else if (request.selection == clipboard && owning_) {
            if (request.target == XInternAtom(d, "TARGETS", False)) {
                std::vector<Atom> atoms;
                for (const auto& [target, data] : saved_)
                    atoms.push_back(target);
                XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                                static_cast<int>(atoms.size()));
                ok = true;
            } else if (auto it = saved_.find(request.target); it != saved_.end()) {
                XChangeProperty(d, request.requestor, request.property, it->second.first, 8,
                                PropModeReplace, it->second.second.data(),
                                static_cast<int>(it->second.second.size()));
                ok = true;
            }
        }
        platform::x11::notify_selection(d, request, ok ? request.property : None);
    }

    std::atomic<int> saves_{0};
    // The manager thread's own:
    bool owning_ = false;
    std::map<Atom, std::pair<Atom, std::vector<unsigned char>>> saved_;
};

// The clipboard put back after a capture serves every target the owner
// offered, byte for byte and with its type (the Latin-1 STRING, text/plain
// and TEXT among them). When the program ends, a clipboard manager that runs
// saves it, so it outlives the program; without one the hand-over ends at
// once.
TEST_F(X11Capture, RestoredClipboardIsWholeAndOutlivesTheProgramWithAManager) {
    FixtureApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("clipboard-set"), "ok");
    const std::vector<std::string> before = app.clipboard_dump();
    ASSERT_EQ(before.size(), 8u);
    for (const std::string& line : before)
        EXPECT_EQ(line.find("none"), std::string::npos) << line;

    for (bool with_manager : {true, false}) {
        SCOPED_TRACE(with_manager ? "with a clipboard manager" : "without one");
        std::optional<ClipboardManager> manager;
        if (with_manager)
            manager.emplace();
        {
            // The program's clipboard, as it stands after a capture has put
            // the user's clipboard back.
            auto parts = desktop::x11::make_x11_clipboard();
            ASSERT_TRUE(parts);
            desktop::Desktop mine = *desktop_;
            mine.clipboard = parts->clipboard;
            mine.memory = parts->memory;
            mine.ole = parts->ole;
            capture::FormatSnapshot snapshot =
                capture::snapshot_clipboard_formats(*mine.clipboard, *mine.memory);
            ASSERT_TRUE(snapshot.usable);
            ASSERT_TRUE(capture::restore_formats(mine, snapshot.saved));
            EXPECT_EQ(app.clipboard_dump(), before);

            const auto started = std::chrono::steady_clock::now();
            mine.clipboard->hand_over_clipboard_at_exit();
            EXPECT_LT(std::chrono::steady_clock::now() - started, with_manager ? 2s : 500ms);
        }  // the program's connections close: it has ended
        if (!with_manager)
            break;
        EXPECT_EQ(manager->saves(), 1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (selection_owner("CLIPBOARD") != manager->window() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(selection_owner("CLIPBOARD"), manager->window());
        EXPECT_EQ(app.clipboard_dump(), before);
        ASSERT_EQ(app.ask("clipboard-set"), "ok");
    }
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// A sheet that makes each of its million cells when asked for it, as a
// spreadsheet's does: finding the focused element asks for a bounded few,
// so the application is never left busy making cells.
TEST_F(X11Capture, CaptureAsksASheetForAFewOfItsCellsOnly) {
    FixtureApp app(true, FixtureApp::Web::Without, VELNARA_FIXTURE_APP,
                   {"VELNARA_FIXTURE_SHEET=1"});
    ASSERT_TRUE(app.ready());
    focus(app, "entry");
    run("xdotool key --delay 30 ctrl+a");
    auto reply = capture_until("alpha beta gamma");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->selection, "alpha beta gamma");
    EXPECT_LT(std::stoul(app.ask("made-cells")), 1000u);
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// Another X client that owns the primary selection with a window of its own
// and answers requests for its text, as any program on the display can.
class PrimaryOwner {
  public:
    // `parent`: the window its window is made in (None: the root);
    // `claimed_pid`: the `_NET_WM_PID` it writes on its window (0: none).
    PrimaryOwner(const std::string& text, Window parent, unsigned long claimed_pid)
        : display_(XOpenDisplay(nullptr)), text_(text) {
        if (!display_)
            return;
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, parent ? parent : root, 0, 0, 10, 10, 0, 0, 0);
        if (claimed_pid) {
            const Atom pid = XInternAtom(display_, "_NET_WM_PID", False);
            XChangeProperty(display_, window_, pid, XA_CARDINAL_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&claimed_pid), 1);
        }
        XSetSelectionOwner(display_, XA_PRIMARY_ATOM, window_, CurrentTime);
        XSync(display_, False);
        owned_ = XGetSelectionOwner(display_, XA_PRIMARY_ATOM) == window_;
        server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~PrimaryOwner() {
        if (server_.joinable()) {
            server_.request_stop();
            server_.join();
        }
        if (display_)
            XCloseDisplay(display_);
    }
    bool owns() const { return owned_; }

  private:
    static constexpr Atom XA_PRIMARY_ATOM = 1;   // XA_PRIMARY
    static constexpr Atom XA_CARDINAL_ATOM = 6;  // XA_CARDINAL
    static constexpr Atom XA_ATOM_ATOM = 4;      // XA_ATOM
    static constexpr Atom XA_STRING_ATOM = 31;   // XA_STRING

    void serve(std::stop_token stop) {
        const Atom targets = XInternAtom(display_, "TARGETS", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        while (!stop.stop_requested()) {
            if (XPending(display_) == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            Atom property = request.property ? request.property : request.target;
            if (request.target == targets) {
                Atom offered[] = {targets, utf8, XA_STRING_ATOM};
                XChangeProperty(display_, request.requestor, property, XA_ATOM_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(offered), 3);
            } else if (request.target == utf8 || request.target == XA_STRING_ATOM) {
                XChangeProperty(display_, request.requestor, property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text_.data()),
                                static_cast<int>(text_.size()));
            } else {
                property = None;
            }
            platform::x11::notify_selection(display_, request, property);
        }
    }

    Display* display_;
    std::string text_;
    Window window_ = None;
    bool owned_ = false;
    std::jthread server_;
};

// A terminal in front, and the primary selection held by another client
// that claims to be the terminal: its window says it is the terminal's
// process, or sits inside the terminal's window. Neither text is taken
// for the terminal's; the capture finds nothing selected.
TEST_F(X11Capture, PrimaryOfAnotherClientPosingAsTheTerminalIsNotCaptured) {
    Spawned terminal({"xterm", "-geometry", "80x10+30+30", "-e", "sleep", "600"});
    ASSERT_GT(terminal.pid(), 0);
    wait_for_front(terminal.pid(), 30s);
    const auto front = static_cast<Window>(desktop_->windows->get_foreground_window());
    ASSERT_NE(front, 0u);
    struct Case {
        const char* name;
        Window parent;
        unsigned long claimed_pid;
    };
    const Case cases[] = {
        {"its window claims the terminal's process", None,
         static_cast<unsigned long>(terminal.pid())},
        {"its window inside the terminal's", front, 0},
        {"both", front, static_cast<unsigned long>(terminal.pid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrimaryOwner owner("posing words", c.parent, c.claimed_pid);
        ASSERT_TRUE(owner.owns());
        auto reply = worker_->capture(request(true));
        ASSERT_FALSE(reply) << reply->selection;
        EXPECT_EQ(reply.error().reason, Reason::EmptySelection) << reply.error().message;
    }
}

}  // namespace
}  // namespace velnara

namespace velnara {
namespace {

// A program run by an interpreter (a Python Tk application) is named by its
// windows' class, in the running applications and for the deny list, not
// as the interpreter every such program shares.
TEST_F(X11Capture, AnInterpretedApplicationIsNamedByItsWindowClass) {
    Spawned python({"python3", "-c",
                    "import tkinter\n"
                    "root = tkinter.Tk(className='Velnaraprobe')\n"
                    "root.title('Probe window')\n"
                    "root.geometry('300x100+60+60')\n"
                    "root.mainloop()\n"});
    ASSERT_GT(python.pid(), 0);
    wait_for_front(python.pid(), 30s);

    bool listed = false;
    for (const auto& application : capture::list_running_applications(*desktop_->windows)) {
        EXPECT_EQ(application.executable.rfind("python", 0), std::string::npos)
            << application.executable;
        if (application.process_id == static_cast<desktop::ProcessId>(python.pid())) {
            listed = true;
            EXPECT_EQ(application.executable, "Velnaraprobe");
            EXPECT_EQ(application.window_title, "Probe window");
        }
    }
    EXPECT_TRUE(listed);

    struct Case {
        const char* entry;
        bool denied;
    };
    for (const Case& c : {Case{"velnaraprobe", true}, Case{"python3.11", false}}) {
        SCOPED_TRACE(c.entry);
        capture::CaptureRequest denied = request();
        denied.application_denylist = {c.entry};
        auto reply = worker_->capture(denied);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().reason == Reason::DeniedApplication, c.denied)
            << reply.error().message;
    }
}

}  // namespace
}  // namespace velnara
