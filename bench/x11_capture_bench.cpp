// Captures on the real X11 desktop (run it under
// tests/capture/desktop/x11/with_x11_desktop.sh), each repeated 20 times and reported
// with its median and 95th percentile:
// - a GTK entry's selection through accessibility;
// - WebKitGTK page text selected by a double-click, found by the walk for a
//   selection (nothing is focused in the web content then);
// - the same GTK application without accessibility, through the clipboard
//   fallback (save the clipboard, copy, wait, read, restore).
// Beside each, the same AT-SPI and X calls made directly, without the capture
// layer and the desktop behind it, in the same run.
//
// libatspi belongs to one thread: the direct calls run first on the main
// thread, and only then is the desktop made, whose own thread takes libatspi
// over.

// Ours before Xlib's: its macros (None, Always, ParentRelative) would rewrite
// our enumerators of those names.
#include "capture/desktop/x11/x11_desktop.hpp"
#include "capture/uia_worker.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/capture/desktop/x11/fixture_app.hpp"

namespace {

using namespace velnara;
using namespace std::chrono_literals;

enum class Kind { Gtk, Web, WithoutAccessibility };

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        std::abort();
}

// The tests' fixture application, in front, with its selection made: the
// entry's whole text, or the first word of the page text.
class Fixture {
  public:
    explicit Fixture(Kind kind)
        : kind_(kind),
          app_(kind != Kind::WithoutAccessibility, kind == Kind::Web
                                                       ? testing::FixtureApp::Web::With
                                                       : testing::FixtureApp::Web::Without) {
        if (!app_.ready())
            std::abort();
        if (kind == Kind::Web) {
            app_.ask("focus web");
            const testing::Box web = app_.geometry("web");
            std::this_thread::sleep_for(500ms);
            run("xdotool mousemove " + std::to_string(web.x + 30) + " " +
                std::to_string(web.y + 22) + " click --repeat 2 --delay 80 1");
        } else {
            app_.ask("focus entry");
            std::this_thread::sleep_for(500ms);
            run("xdotool mousemove 120 60 key ctrl+a");
        }
        // Time for the selection to reach the accessibility bus.
        std::this_thread::sleep_for(700ms);
    }
    Kind kind() const { return kind_; }
    pid_t pid() const { return app_.pid(); }
    std::string ask(const std::string& command) { return app_.ask(command); }

  private:
    Kind kind_;
    testing::FixtureApp app_;
};

// One fixture at a time, kept across the repetitions of a benchmark.
Fixture& fixture(Kind kind) {
    static std::unique_ptr<Fixture> current;
    if (!current || current->kind() != kind) {
        current.reset();
        current = std::make_unique<Fixture>(kind);
    }
    return *current;
}

const char* expected_text(Kind kind) {
    return kind == Kind::Web ? "pagetext" : "alpha beta gamma";
}

// ---- the calls made directly ----

Display* display() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

unsigned long window_property(Display* d, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32) {
        value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data)
        XFree(data);
    return value;
}

// The foreground window, its process, executable and title: what a capture
// reads of the window manager before it asks for text.
unsigned long direct_foreground(Display* d) {
    const Window front = window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
    const unsigned long pid = window_property(d, front, "_NET_WM_PID");
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    benchmark::DoNotOptimize(readlink(link.c_str(), exe, sizeof exe));
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* title = nullptr;
    XGetWindowProperty(d, front, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                       XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                       &title);
    if (title)
        XFree(title);
    return pid;
}

AtspiAccessible* direct_frame(unsigned long pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = nullptr;
    for (int i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n && !app; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (child && atspi_accessible_get_process_id(child, nullptr) == pid)
            app = child;
        else if (child)
            g_object_unref(child);
    }
    g_object_unref(desktop);
    if (!app)
        return nullptr;
    AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, 0, nullptr);
    g_object_unref(app);
    return frame;
}

// The selected text of `object` and its screen box, when it has a selection.
bool direct_selection(AtspiAccessible* object, std::string& text) {
    AtspiText* iface = atspi_accessible_get_text_iface(object);
    if (!iface)
        return false;
    bool found = false;
    if (atspi_text_get_n_selections(iface, nullptr) > 0) {
        AtspiRange* range = atspi_text_get_selection(iface, 0, nullptr);
        if (range && range->end_offset > range->start_offset) {
            gchar* part =
                atspi_text_get_text(iface, range->start_offset, range->end_offset, nullptr);
            text = part ? part : "";
            g_free(part);
            g_free(atspi_text_get_range_extents(iface, range->start_offset, range->end_offset,
                                                ATSPI_COORD_TYPE_SCREEN, nullptr));
            found = true;
        }
        g_free(range);
    }
    g_object_unref(iface);
    return found;
}

std::string direct_focused_text(AtspiAccessible* frame) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(frame);
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GArray* matches = atspi_collection_get_matches(
        collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, nullptr);
    std::string text;
    if (matches && matches->len > 0) {
        AtspiAccessible* focused = g_array_index(matches, AtspiAccessible*, matches->len - 1);
        direct_selection(focused, text);
    }
    if (matches) {
        for (guint i = 0; i < matches->len; ++i)
            g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return text;
}

std::string direct_walk_text(AtspiAccessible* frame) {
    std::deque<AtspiAccessible*> queue{g_object_ref(frame)};
    std::string text;
    while (!queue.empty()) {
        AtspiAccessible* object = queue.front();
        queue.pop_front();
        if (text.empty() && !direct_selection(object, text)) {
            for (int i = 0, n = atspi_accessible_get_child_count(object, nullptr); i < n; ++i) {
                if (AtspiAccessible* child =
                        atspi_accessible_get_child_at_index(object, i, nullptr))
                    queue.push_back(child);
            }
        }
        g_object_unref(object);
    }
    return text;
}

void BM_DirectCalls_GtkAccessibility(benchmark::State& state) {
    fixture(Kind::Gtk);
    atspi_init();
    for (auto _ : state) {
        AtspiAccessible* frame = direct_frame(direct_foreground(display()));
        const std::string text = frame ? direct_focused_text(frame) : "";
        if (frame)
            g_object_unref(frame);
        if (text != expected_text(Kind::Gtk)) {
            state.SkipWithError("direct calls found no selection");
            break;
        }
    }
}

void BM_DirectCalls_WebKitPageText(benchmark::State& state) {
    fixture(Kind::Web);
    atspi_init();
    for (auto _ : state) {
        AtspiAccessible* frame = direct_frame(direct_foreground(display()));
        const std::string text = frame ? direct_walk_text(frame) : "";
        if (frame)
            g_object_unref(frame);
        if (text != expected_text(Kind::Web)) {
            state.SkipWithError("direct calls found no selection");
            break;
        }
    }
}

// Converts `target` of the clipboard into a property of `window` and reads it.
std::string direct_read(Display* d, Window window, Atom target) {
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom property = XInternAtom(d, "VELNARA_BENCH", False);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    XEvent event;
    for (;;) {
        if (XCheckTypedWindowEvent(d, window, SelectionNotify, &event))
            break;
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 10);
    }
    if (event.xselection.property == None)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    std::string out;
    if (data) {
        out.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
        XFree(data);
    }
    return out;
}

// The clipboard fallback's X calls: the clipboard's targets and each one's
// data, Ctrl+C through XTest, the owner change through XFixes, the copied
// text, and the clipboard taken back (serving it is the owner thread's work,
// outside the capture).
void BM_DirectCalls_ClipboardFallback(benchmark::State& state) {
    Fixture& app = fixture(Kind::WithoutAccessibility);
    Display* d = display();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error))
        std::abort();
    XFixesSelectSelectionInput(d, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    const KeyCode control = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
    const KeyCode c = XKeysymToKeycode(d, XStringToKeysym("c"));
    // Targets that describe the clipboard rather than hold its data.
    const std::vector<Atom> meta = {
        XInternAtom(d, "TARGETS", False), XInternAtom(d, "TIMESTAMP", False),
        XInternAtom(d, "MULTIPLE", False), XInternAtom(d, "SAVE_TARGETS", False)};
    for (auto _ : state) {
        state.PauseTiming();
        app.ask("clipboard-set-text");
        XSync(d, True);  // drop the owner change of the set
        state.ResumeTiming();

        direct_foreground(d);
        const std::string targets = direct_read(d, window, XInternAtom(d, "TARGETS", False));
        const auto* atoms = reinterpret_cast<const Atom*>(targets.data());
        for (std::size_t i = 0; i < targets.size() / sizeof(Atom); ++i) {
            if (std::find(meta.begin(), meta.end(), atoms[i]) == meta.end())
                benchmark::DoNotOptimize(direct_read(d, window, atoms[i]));
        }
        XTestFakeKeyEvent(d, control, True, CurrentTime);
        XTestFakeKeyEvent(d, c, True, CurrentTime);
        XTestFakeKeyEvent(d, c, False, CurrentTime);
        XTestFakeKeyEvent(d, control, False, CurrentTime);
        XFlush(d);
        XEvent event;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        bool changed = false;
        while (!changed && std::chrono::steady_clock::now() < deadline) {
            while (XPending(d) && !changed) {
                XNextEvent(d, &event);
                changed = event.type == fixes_event + XFixesSelectionNotify;
            }
            if (!changed) {
                pollfd fd{ConnectionNumber(d), POLLIN, 0};
                poll(&fd, 1, 5);
            }
        }
        const std::string copied = direct_read(d, window, XInternAtom(d, "UTF8_STRING", False));
        XSetSelectionOwner(d, clipboard, window, CurrentTime);
        XSync(d, False);
        if (copied != expected_text(Kind::WithoutAccessibility)) {
            state.SkipWithError("the copy did not arrive");
            break;
        }
    }
    XDestroyWindow(d, window);
    XSync(d, False);
}

// ---- the captures ----

desktop::Desktop& x11_desktop() {
    static desktop::Desktop p = [] {
        auto made = desktop::x11::make_x11_desktop();
        if (!made)
            std::abort();
        return std::move(*made);
    }();
    return p;
}

void run_captures(benchmark::State& state, Kind kind) {
    Fixture& app = fixture(kind);
    capture::UiaWorker worker(x11_desktop(), getpid());
    if (!worker.init())
        std::abort();
    capture::CaptureRequest request;
    request.max_selection_characters = 18000;
    request.clipboard_fallback = kind == Kind::WithoutAccessibility;
    for (auto _ : state) {
        if (kind == Kind::WithoutAccessibility) {
            state.PauseTiming();
            app.ask("clipboard-set-text");
            state.ResumeTiming();
        }
        auto reply = worker.capture(request);
        if (!reply || reply->selection != expected_text(kind)) {
            state.SkipWithError("capture failed");
            break;
        }
    }
}

void BM_Capture_GtkAccessibility(benchmark::State& state) {
    run_captures(state, Kind::Gtk);
}
void BM_Capture_WebKitPageText(benchmark::State& state) {
    run_captures(state, Kind::Web);
}
void BM_Capture_ClipboardFallback(benchmark::State& state) {
    run_captures(state, Kind::WithoutAccessibility);
}

double percentile95(const std::vector<double>& v) {
    std::vector<double> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
}

void twenty(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(20)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p95", percentile95)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// The direct calls first: they use libatspi on this thread before the
// desktop's own thread takes it.
BENCHMARK(BM_DirectCalls_GtkAccessibility)->Apply(twenty);
BENCHMARK(BM_DirectCalls_WebKitPageText)->Apply(twenty);
BENCHMARK(BM_DirectCalls_ClipboardFallback)->Apply(twenty);
BENCHMARK(BM_Capture_GtkAccessibility)->Apply(twenty);
BENCHMARK(BM_Capture_WebKitPageText)->Apply(twenty);
BENCHMARK(BM_Capture_ClipboardFallback)->Apply(twenty);

}  // namespace

BENCHMARK_MAIN();
