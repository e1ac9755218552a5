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
    ASSERT_EQ(before.size(), 5u);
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
    ASSERT_EQ(before.size(), 5u);

    focus(app, "entry");
    run("xdotool key --delay 30 Home ctrl+Right ctrl+shift+Right");
    auto reply = capture_until(" beta");
    ASSERT_TRUE(reply) << reply.error().message;
    auto replaced =
        capture::replace_selection(*desktop_, worker_->targets(), " delta", reply->id, true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->method, domain::ReplaceMethod::ClipboardPaste) << replaced->message;
    EXPECT_EQ(app.ask("text entry"), "alpha delta gamma");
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
}

}  // namespace
}  // namespace velnara
