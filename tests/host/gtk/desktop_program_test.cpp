// The real program on a desktop of its own (with_x11_desktop.sh: Xvfb, a
// session bus that starts the accessibility bus, openbox): its tray menu
// driven over D-Bus with gdbus as a tray host drives it, the global shortcut
// pressed with xdotool while a GTK application holds a selection, the
// start-up fallbacks against another client's grabs, save_settings and
// restart_application through the page bridge (WebKitWebDriver), and a
// second start. Every program runs with fresh directories.

// GoogleTest, cpp-httplib and nlohmann-json before Xlib, whose macros
// (None, Bool, Success) would break them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbusmenu_layout.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using velnara::testing::MenuEntry;

// Generous: the slowest machine that runs these is a busy two-core one.
constexpr auto deadline = 90s;
// On such a machine an application can answer a capture's accessibility
// calls too late for some seconds together; that capture ends unavailable
// (the chat window shows why). A shortcut's test presses up to this often.
constexpr int max_presses = 5;

const std::string menu_path = "/org/ayatana/NotificationItem/velnara/Menu";
const std::vector<std::string> menu_labels{"打开 Velnara",
                                           "捕获当前选区  Ctrl+Alt+Z",
                                           "-",
                                           "最近对话",
                                           "历史记录",
                                           "设置",
                                           "恢复自动捕获",
                                           "-",
                                           "退出"};
const std::string shortcut_unavailable = "该快捷键不可用，可能已被其他应用占用。";

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a helper program (gdbus, xdotool) to its end.
Output run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Output result;
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    if (g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     &err, &status, nullptr)) {
        result.out = out != nullptr ? out : "";
        result.err = err != nullptr ? err : "";
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
    }
    g_free(out);
    g_free(err);
    return result;
}

void xdotool(const std::vector<std::string>& args,
             std::source_location where = std::source_location::current()) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Output done = run(argv);
    ASSERT_EQ(done.status, 0) << "xdotool " << args.front() << " (line " << where.line()
                              << "): " << done.err;
}

// A process of ours: the program, the driver, the fixture application.
class Process {
  public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log, bool pipes = false) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string text(*e);
            const auto eq = text.find('=');
            all[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
        }
        for (const auto& [name, value] : env)
            all[name] = value;
        std::vector<std::string> env_text;
        for (const auto& [name, value] : all)
            env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipes) {
            if (pipe(in) != 0 || pipe(out) != 0)
                std::abort();
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_addclose(&actions, in[1]);
            posix_spawn_file_actions_addclose(&actions, out[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipes) {
            close(in[0]);
            close(out[1]);
            to_ = fdopen(in[1], "w");
            from_ = fdopen(out[0], "r");
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (to_ != nullptr)
            fclose(to_);
        end();
        if (from_ != nullptr)
            fclose(from_);
    }

    pid_t pid() const { return pid_; }

    // The exit status once it has ended, or none within `limit` (or after a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = deadline) {
        if (status_)
            return status_;
        if (pid_ <= 0)
            return std::nullopt;
        poll_until(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    return true;
                }
                return false;
            },
            limit);
        return status_;
    }

    // Asks it to end (SIGTERM) and returns its exit status; SIGKILL when it does not.
    std::optional<int> end() {
        if (pid_ <= 0 || status_)
            return status_;
        kill(pid_, SIGTERM);
        if (auto status = wait_exit(); status)
            return status;
        kill(pid_, SIGKILL);
        wait_exit(10s);
        return std::nullopt;
    }

    // One line of the child's standard output (pipes only).
    std::string line() {
        char buffer[1024];
        if (from_ == nullptr || std::fgets(buffer, sizeof buffer, from_) == nullptr)
            return {};
        std::string text(buffer);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    std::string ask(const std::string& command) {
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return line();
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// ---- the session bus ----

GVariant* gdbus_call(const std::string& dest, const std::string& path, const std::string& method,
                     const std::vector<std::string>& arguments, bool* timed_out = nullptr) {
    std::vector<std::string> argv{"gdbus", "call",     "--session", "--timeout",
                                  "10",    "--dest",   dest,        "--object-path",
                                  path,    "--method", method,      "--"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Output result = run(argv);
    if (timed_out != nullptr)
        *timed_out =
            result.status != 0 && result.err.find("Timeout was reached") != std::string::npos;
    if (result.status != 0)
        return nullptr;
    return g_variant_parse(nullptr, result.out.c_str(), nullptr, nullptr, nullptr);
}

// The connection that holds the one-copy name, or "".
std::string instance_owner() {
    GVariant* reply = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.GetNameOwner", {"com.velnara.desktop"});
    if (reply == nullptr)
        return {};
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string owner = name;
    g_variant_unref(reply);
    return owner;
}

// The exported menu of `dest`, top to bottom; empty when it exports none.
std::vector<MenuEntry> menu_of(const std::string& dest, bool* timed_out = nullptr) {
    GVariant* reply = gdbus_call(dest, menu_path, "com.canonical.dbusmenu.GetLayout",
                                 {"0", "-1", "@as []"}, timed_out);
    if (reply == nullptr)
        return {};
    std::vector<MenuEntry> entries = velnara::testing::menu_layout_entries(reply);
    g_variant_unref(reply);
    return entries;
}

// Every connection on the bus that exports the tray menu. A connection that
// never answers (the accessibility library opens one on the session bus
// only to ask for the accessibility bus's address) is asked once: unique
// names are never reused, so it is skipped from then on.
std::vector<std::string> menu_exporters() {
    static std::set<std::string> silent;
    std::vector<std::string> found;
    GVariant* reply = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.ListNames", {});
    if (reply == nullptr)
        return found;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
        if (name[0] != ':' || silent.contains(name))
            continue;
        bool timed_out = false;
        if (!menu_of(name, &timed_out).empty())
            found.emplace_back(name);
        else if (timed_out)
            silent.insert(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

std::vector<std::string> labels_of(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> labels;
    for (const MenuEntry& entry : menu)
        labels.push_back(entry.label);
    return labels;
}

void click(const std::string& dest, const std::string& label) {
    for (const MenuEntry& entry : menu_of(dest)) {
        if (entry.label == label) {
            GVariant* reply = gdbus_call(dest, menu_path, "com.canonical.dbusmenu.Event",
                                         {std::to_string(entry.id), "clicked", "<0>", "0"});
            ASSERT_NE(reply, nullptr) << label;
            g_variant_unref(reply);
            return;
        }
    }
    FAIL() << "no menu entry " << label;
}

// ---- the X server ----

class XClient {
  public:
    XClient() : display_(XOpenDisplay(nullptr)) {
        // Windows come and go while the tree is walked (a restart destroys
        // the program's windows): a request about a window already gone fails
        // with BadWindow, which must not end the test as Xlib's default does.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XClient() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The client window titled exactly `title`, or 0. GDK's 10 by 10 leader
    // window carries the program's title too; the largest is the real one.
    Window find(const std::string& title) {
        Window best = 0;
        int best_area = 0;
        find_below(DefaultRootWindow(display_), title, [&](Window window) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, window, &attributes) &&
                attributes.width * attributes.height > best_area) {
                best = window;
                best_area = attributes.width * attributes.height;
            }
        });
        return best;
    }

    bool viewable(const std::string& title) {
        const Window window = find(title);
        XWindowAttributes attributes;
        return window != 0 && XGetWindowAttributes(display_, window, &attributes) &&
               attributes.map_state == IsViewable;
    }

    // Grabs <modifiers>+<keysym> in every Caps Lock / Num Lock state, as
    // another application would; true when the server granted them all.
    bool grab(unsigned modifiers, KeySym keysym) {
        const KeyCode keycode = XKeysymToKeycode(display_, keysym);
        errors = 0;
        XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            ++errors;
            return 0;
        });
        for (unsigned lock :
             {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XGrabKey(display_, keycode, modifiers | lock, DefaultRootWindow(display_), False,
                     GrabModeAsync, GrabModeAsync);
        }
        XSync(display_, False);
        XSetErrorHandler(previous);
        if (errors != 0)
            ungrab(modifiers, keysym);
        return errors == 0;
    }
    void ungrab(unsigned modifiers, KeySym keysym) {
        const KeyCode keycode = XKeysymToKeycode(display_, keysym);
        for (unsigned lock :
             {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XUngrabKey(display_, keycode, modifiers | lock, DefaultRootWindow(display_));
        }
        XSync(display_, False);
    }
    // Whether another client holds the combination: our own grab is refused.
    bool held_elsewhere(unsigned modifiers, KeySym keysym) {
        if (!grab(modifiers, keysym))
            return true;
        ungrab(modifiers, keysym);
        return false;
    }

    bool num_lock_on() {
        unsigned state = 0;
        XkbGetIndicatorState(display_, XkbUseCoreKbd, &state);
        return (state & 2u) != 0;  // the second indicator is Num Lock in the default keymap
    }

  private:
    void find_below(Window parent, const std::string& title,
                    const std::function<void(Window)>& found) {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count))
            return;
        for (unsigned i = 0; i < count; ++i) {
            if (name_of(children[i]) == title)
                found(children[i]);
            find_below(children[i], title, found);
        }
        if (children != nullptr)
            XFree(children);
    }
    std::string name_of(Window window) {
        const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string name;
        if (XGetWindowProperty(display_, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            name.assign(reinterpret_cast<char*>(data), count);
        }
        if (data != nullptr)
            XFree(data);
        return name;
    }

    static inline int errors = 0;
    Display* display_;
};

constexpr unsigned ctrl_alt = ControlMask | Mod1Mask;

// The release threads of the shortcut running in `pid` now (the kernel's
// 15-byte cut of "velnara-shortcut-release").
std::set<std::string> release_threads(pid_t pid) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "velnara-shortcu")
            found.insert(task.path().filename().string());
    }
    return found;
}

// The fields of a process's /proc stat line after its name (state, parent,
// ...), or nothing for an entry that is no process or has ended.
std::optional<std::vector<std::string>> stat_fields(const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::ifstream in(entry / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    return std::vector<std::string>{std::istream_iterator<std::string>(rest), {}};
}

// CPU time used so far by `pid` and every process below it, in clock ticks.
long tree_ticks(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, long> ticks;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto found = stat_fields(entry.path());
        if (!found || found->size() < 13)
            continue;
        const std::vector<std::string>& fields = *found;
        const pid_t id = std::stoi(entry.path().filename().string());
        children[std::stoi(fields[1])].push_back(id);
        ticks[id] = std::stol(fields[11]) + std::stol(fields[12]);
    }
    long total = 0;
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        total += ticks[tree[i]];
        for (const pid_t child : children[tree[i]])
            tree.push_back(child);
    }
    return total;
}

// Waits until the program and its web processes have gone quiet: under 50 ms
// of CPU time in each of two half-seconds in a row. A program that has just
// started (or restarted) loads its pages for a while, seconds on a loaded
// machine; a capture made meanwhile competes with that for the CPU and can
// run past its limits.
bool wait_quiet(pid_t pid) {
    long last = tree_ticks(pid);
    int calm = 0;
    return poll_until([&] {
        std::this_thread::sleep_for(450ms);
        const long now = tree_ticks(pid);
        calm = now - last < 5 ? calm + 1 : 0;
        last = now;
        return calm >= 2;
    });
}

// ---- WebKitWebDriver, driving the program's pages ----

// A loopback port free a moment ago.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

class Driver {
  public:
    Driver(const std::map<std::string, std::string>& env, const fs::path& log)
        : port_(free_port()),
          process_({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)}, env,
                   log),
          http_("127.0.0.1", port_) {
        http_.set_read_timeout(120, 0);
        http_.set_connection_timeout(5, 0);
    }

    // Starts the program and a session with it; false when none starts.
    bool start_session(const std::string& program) {
        if (!poll_until([&] { return static_cast<bool>(http_.Get("/status")); }))
            return false;
        const json request = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", program}, {"args", json::array()}}}}}}}};
        auto reply = http_.Post("/session", request.dump(), "application/json");
        if (!reply)
            return false;
        session_ = json::parse(reply->body)["value"].value("sessionId", "");
        return !session_.empty();
    }

    // The program the driver started.
    pid_t program_pid() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const auto fields = stat_fields(entry.path());
            if (fields && fields->size() > 1 && std::stoi((*fields)[1]) == process_.pid())
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    }

    // Runs an async script body in the page; `done(value)` ends it.
    json execute(const std::string& body, const json& args = json::array()) {
        const json request = {{"script", "const done = arguments[arguments.length - 1];\n" + body},
                              {"args", args}};
        auto reply = http_.Post("/session/" + session_ + "/execute/async", request.dump(),
                                "application/json");
        if (!reply)
            return json{{"error", "no reply"}};
        return json::parse(reply->body)["value"];
    }

    // A command through the page bridge: {"ok": value} or {"err": value}.
    json invoke(const std::string& command, const json& args = json::object()) {
        return execute(
            "__VELNARA__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: e}));",
            json::array({command, args}));
    }

    // Counts the events of interest from now on, in the page. The session
    // can start before the view has loaded the app's page: wait for it.
    bool listen() {
        if (!poll_until([&] {
                return execute(
                           "done(location.href.startsWith('velnara://app/') && "
                           "document.readyState === 'complete' && !!window.__VELNARA__);") == true;
            })) {
            return false;
        }
        return execute(R"(
            window.seen = {};
            window.last = {};
            const names = ['selection://captured', 'selection://unavailable',
                           'navigation://requested'];
            Promise.all(names.map(n => __VELNARA__.listen(n, (payload) => {
                window.seen[n] = (window.seen[n] || 0) + 1;
                window.last[n] = payload;
            }))).then(() => done(true));)") == true;
    }
    int seen(const std::string& event) {
        json counts = execute("done(window.seen || {});");
        return counts.is_object() ? counts.value(event, 0) : -1;
    }
    // The payload the last `event` carried, for failure messages.
    json last(const std::string& event) {
        json payloads = execute("done(window.last || {});");
        return payloads.is_object() ? payloads.value(event, json()) : json();
    }
    void reset_seen() { execute("window.seen = {}; window.last = {}; done(true);"); }

    ~Driver() {
        if (!session_.empty()) {
            http_.set_read_timeout(10, 0);
            http_.Delete("/session/" + session_);
        }
    }

  private:
    int port_;
    Process process_;
    httplib::Client http_;
    std::string session_;
};

// ---- the fixture ----

json read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return nullptr;
    try {
        return json::parse(in);
    } catch (const json::exception&) {
        return nullptr;
    }
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DesktopProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = fs::temp_directory_path() /
                ("velnara-desktop-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        fs::create_directories(work_);
        ASSERT_TRUE(poll_until([] { return instance_owner().empty(); }))
            << "a program of an earlier test still runs";
    }
    void TearDown() override {
        if (HasFailure()) {
            std::ifstream log(work_ / "program.log");
            std::cerr << "---- program log ----\n" << log.rdbuf() << "\n";
        }
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    std::map<std::string, std::string> env() const {
        return {{"VELNARA_CONFIG_DIR", (work_ / "config").string()},
                {"VELNARA_DATA_DIR", (work_ / "data").string()}};
    }
    fs::path settings_path() const { return work_ / "config" / "settings.json"; }
    json settings() const { return read_json(settings_path()); }

    std::unique_ptr<Process> start_program() {
        return std::make_unique<Process>(std::vector<std::string>{VELNARA_PROGRAM}, env(),
                                         work_ / "program.log");
    }

    // Waits until the program has set up: its tray menu is on the bus.
    std::string wait_for_menu() {
        std::string exporter;
        poll_until([&] {
            auto found = menu_exporters();
            if (found.size() != 1)
                return false;
            exporter = found.front();
            return true;
        });
        return exporter;
    }

    // The fixture application's window made the active one, found as the
    // rest of the test finds windows.
    void activate_fixture() {
        const Window window = x_.find("Velnara fixture");
        ASSERT_NE(window, 0u) << "no window titled \"Velnara fixture\"";
        xdotool({"windowactivate", "--sync", std::to_string(window)});
    }

    // The fixture application in front, with "alpha beta gamma" selected in its entry.
    std::unique_ptr<Process> start_fixture_with_selection() {
        auto app = std::make_unique<Process>(std::vector<std::string>{VELNARA_FIXTURE_APP},
                                             std::map<std::string, std::string>{},
                                             work_ / "fixture.log", /*pipes=*/true);
        EXPECT_EQ(app->line(), "ready");
        EXPECT_TRUE(poll_until([&] { return x_.viewable("Velnara fixture"); }));
        EXPECT_EQ(app->ask("focus entry"), "ok");
        activate_fixture();
        xdotool({"key", "--delay", "30", "ctrl+a"});
        return app;
    }

    fs::path work_;
    XClient x_;
};

// The nine entries with their labels; the toggle flips automatic capture in
// the settings file and relabels itself; quitting ends the program with 0.
TEST_F(DesktopProgramTest, TrayMenuEntriesToggleAndQuit) {
    auto program = start_program();
    const std::string tray = wait_for_menu();
    ASSERT_FALSE(tray.empty());
    EXPECT_EQ(labels_of(menu_of(tray)), menu_labels);
    ASSERT_TRUE(poll_until([&] { return settings().is_object(); }));
    EXPECT_EQ(settings()["capture"]["automaticCapture"], false);

    click(tray, "恢复自动捕获");
    EXPECT_TRUE(poll_until([&] { return settings()["capture"]["automaticCapture"] == true; }));
    EXPECT_TRUE(poll_until([&] { return menu_of(tray).at(6).label == "暂停自动捕获"; }));
    click(tray, "暂停自动捕获");
    EXPECT_TRUE(poll_until([&] { return settings()["capture"]["automaticCapture"] == false; }));
    EXPECT_TRUE(poll_until([&] { return menu_of(tray).at(6).label == "恢复自动捕获"; }));

    EXPECT_FALSE(x_.viewable("Velnara"));
    click(tray, "退出");
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_TRUE(menu_exporters().empty());
}

// Start-up takes the first free candidate and writes it back; with all three
// taken the program runs without a shortcut and leaves the settings alone.
TEST_F(DesktopProgramTest, StartupShortcutFallsBackPastOtherClientsGrabs) {
    XClient other;
    ASSERT_TRUE(other.grab(ctrl_alt, XK_z));
    {
        auto program = start_program();
        const std::string tray = wait_for_menu();
        ASSERT_FALSE(tray.empty());
        EXPECT_TRUE(poll_until([&] { return settings()["capture"]["shortcut"] == "Ctrl+Alt+X"; }));
        EXPECT_EQ(menu_of(tray).at(1).label, "捕获当前选区  Ctrl+Alt+X");
        EXPECT_TRUE(x_.held_elsewhere(ctrl_alt, XK_x));
        EXPECT_EQ(program->end(), 0);
    }
    fs::remove_all(work_ / "config");

    ASSERT_TRUE(other.grab(ctrl_alt, XK_x));
    ASSERT_TRUE(other.grab(ControlMask | ShiftMask, XK_space));
    auto program = start_program();
    const std::string tray = wait_for_menu();
    ASSERT_FALSE(tray.empty());
    EXPECT_EQ(menu_of(tray).at(1).label, "捕获当前选区");
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(program->end(), 0);
    EXPECT_FALSE(fs::exists(settings_path()));
}

// A second start while one runs ends with 0, touches no file, adds no tray
// menu, and has the first show its chat window.
TEST_F(DesktopProgramTest, SecondStartEndsAtOnceAndShowsTheFirstsChatWindow) {
    auto first = start_program();
    ASSERT_FALSE(wait_for_menu().empty());
    ASSERT_TRUE(poll_until([&] { return settings().is_object(); }));
    const std::string bytes = read_bytes(settings_path());
    const auto written = fs::last_write_time(settings_path());
    EXPECT_FALSE(x_.viewable("Velnara"));

    auto second = start_program();
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_TRUE(poll_until([&] { return x_.viewable("Velnara"); }));
    EXPECT_EQ(menu_exporters().size(), 1u);
    EXPECT_EQ(read_bytes(settings_path()), bytes);
    EXPECT_EQ(fs::last_write_time(settings_path()), written);
    EXPECT_EQ(first->end(), 0);
}

// Through the pages: the tray's settings entry, the held shortcut capturing
// from another application (with and without Num Lock), save_settings moving
// the grab or refusing a taken shortcut, and a restart that keeps it.
TEST_F(DesktopProgramTest, ShortcutSettingsAndRestartThroughThePages) {
    auto app = start_fixture_with_selection();
    auto driver_env = env();
    driver_env["VELNARA_AUTOMATION"] = "1";
    Driver driver(driver_env, work_ / "program.log");
    ASSERT_TRUE(driver.start_session(VELNARA_PROGRAM));
    const pid_t pid = driver.program_pid();
    ASSERT_GT(pid, 0);
    const std::string tray = wait_for_menu();
    ASSERT_FALSE(tray.empty());
    ASSERT_TRUE(driver.listen());

    // The settings entry shows the chat window and tells the pages where to go.
    click(tray, "设置");
    EXPECT_TRUE(poll_until([&] { return x_.viewable("Velnara"); }));
    EXPECT_TRUE(poll_until([&] { return driver.seen("navigation://requested") == 1; }));
    ASSERT_EQ(driver.invoke("hide_chat_to_tray"), json({{"ok", nullptr}}));
    activate_fixture();

    // One press held for two seconds: one release thread and one capture,
    // after the key is up. `unavailable` is left null when it captured (the
    // toolbar shown, then hidden again), else it is why it did not.
    auto press = [&](const std::string& keys, json& unavailable) {
        driver.reset_seen();
        std::set<std::string> threads;
        xdotool({"keydown", keys});
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& t : release_threads(pid))
                threads.insert(t);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(driver.seen("selection://captured") + driver.seen("selection://unavailable"), 0)
            << "captured before the release";
        xdotool({"keyup", keys});
        // The toolbar page hides itself after two idle seconds: watch for it
        // while the capture arrives.
        bool toolbar_shown = false;
        EXPECT_TRUE(poll_until([&] {
            for (const std::string& t : release_threads(pid))
                threads.insert(t);
            toolbar_shown = toolbar_shown || x_.viewable("Velnara Toolbar");
            const bool ended = (toolbar_shown && driver.seen("selection://captured") >= 1) ||
                               driver.seen("selection://unavailable") >= 1;
            return ended && release_threads(pid).empty();
        }));
        std::this_thread::sleep_for(500ms);  // a second capture would show by now
        const int captured = driver.seen("selection://captured");
        EXPECT_EQ(captured + driver.seen("selection://unavailable"), 1);
        EXPECT_EQ(threads.size(), 1u);
        if (captured == 1) {
            ASSERT_EQ(driver.invoke("hide_toolbar"), json({{"ok", nullptr}}));
            EXPECT_TRUE(poll_until([&] { return !x_.viewable("Velnara Toolbar"); }));
            return;
        }
        unavailable = driver.last("selection://unavailable");
    };
    // Pressed again after a growing pause while the capture ends unavailable.
    // A capture refused as our own window's is never retried: focus left the
    // application.
    auto hold = [&](const std::string& keys) {
        for (int attempt = 1;; ++attempt) {
            ASSERT_TRUE(wait_quiet(pid)) << "the program never went quiet";
            json why;
            press(keys, why);
            if (why.is_null())
                return;
            const bool last = attempt == max_presses || why.value("reason", "") == "ownApplication";
            if (last)
                ADD_FAILURE() << "press " << attempt << " captured nothing: " << why.dump();
            else
                std::cerr << "press " << attempt
                          << " captured nothing, pressing again: " << why.dump() << "\n";
            // Either way the application is in front again for the next press.
            ASSERT_EQ(driver.invoke("hide_chat_to_tray"), json({{"ok", nullptr}}));
            activate_fixture();
            if (last)
                return;
            std::this_thread::sleep_for(attempt * 1s);
        }
    };
    {
        SCOPED_TRACE("Ctrl+Alt+Z");
        hold("ctrl+alt+z");
    }
    {
        SCOPED_TRACE("Ctrl+Alt+Z with Num Lock on");
        xdotool({"key", "Num_Lock"});
        ASSERT_TRUE(x_.num_lock_on());
        hold("ctrl+alt+z");
        xdotool({"key", "Num_Lock"});
    }

    // A new shortcut is grabbed and the old one freed.
    json saved = driver.invoke("get_settings");
    ASSERT_TRUE(saved.contains("ok")) << saved;
    json wanted = saved["ok"];
    wanted["capture"]["shortcut"] = "Ctrl+Alt+Q";
    ASSERT_TRUE(driver.invoke("save_settings", {{"settings", wanted}}).contains("ok"));
    EXPECT_EQ(settings()["capture"]["shortcut"], "Ctrl+Alt+Q");
    EXPECT_TRUE(x_.held_elsewhere(ctrl_alt, XK_q));
    EXPECT_FALSE(x_.held_elsewhere(ctrl_alt, XK_z));
    EXPECT_EQ(menu_of(tray).at(1).label, "捕获当前选区  Ctrl+Alt+Q");

    // A shortcut another application holds is refused; the old grab stays.
    XClient other;
    ASSERT_TRUE(other.grab(ctrl_alt, XK_w));
    wanted["capture"]["shortcut"] = "Ctrl+Alt+W";
    json refused = driver.invoke("save_settings", {{"settings", wanted}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"]["message"], shortcut_unavailable);
    EXPECT_EQ(settings()["capture"]["shortcut"], "Ctrl+Alt+Q");
    {
        SCOPED_TRACE("Ctrl+Alt+Q after the refusal");
        hold("ctrl+alt+q");
    }

    // A restart: a new image in the same process, the shortcut unchanged,
    // its grab working and one tray menu on the bus.
    const std::string before = instance_owner();
    const std::string settings_before = read_bytes(settings_path());
    // The reply races the end of the page that asked: it arrives, or the
    // driver finds the page gone before the script's result (an "error").
    // The new instance owner below is what shows the restart.
    const json restarted = driver.invoke("restart_application");
    ASSERT_TRUE(restarted == json({{"ok", nullptr}}) || restarted.contains("error")) << restarted;
    ASSERT_TRUE(poll_until([&] {
        const std::string now = instance_owner();
        return !now.empty() && now != before;
    }));
    const std::string restarted_tray = wait_for_menu();
    EXPECT_FALSE(restarted_tray.empty());
    EXPECT_NE(restarted_tray, tray);
    EXPECT_EQ(kill(pid, 0), 0) << "the same process id";
    EXPECT_EQ(settings()["capture"]["shortcut"], "Ctrl+Alt+Q");
    EXPECT_EQ(read_bytes(settings_path()), settings_before);
    EXPECT_EQ(menu_of(restarted_tray).at(1).label, "捕获当前选区  Ctrl+Alt+Q");
    EXPECT_TRUE(x_.held_elsewhere(ctrl_alt, XK_q));
    // The new image captures on the shortcut, once it has loaded its pages.
    EXPECT_TRUE(wait_quiet(pid)) << "the new image never went quiet";
    activate_fixture();
    xdotool({"key", "ctrl+alt+q"});
    EXPECT_TRUE(poll_until([&] { return x_.viewable("Velnara Toolbar"); }))
        << "the new image captures on the shortcut (chat window shown: " << x_.viewable("Velnara")
        << ")";
    EXPECT_EQ(menu_exporters().size(), 1u);
    kill(pid, SIGTERM);
    EXPECT_TRUE(poll_until([&] { return kill(pid, 0) != 0 || instance_owner().empty(); }));
}

}  // namespace
