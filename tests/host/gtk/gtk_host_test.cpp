// The desktop host with real GTK windows and WebKit views under Xvfb and
// openbox (started by run_under_x.sh), serving the tests' own page on the app
// origin.

// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// clang-format on
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/page_rules.hpp"
#include "json/writer.hpp"

namespace velnara::host {
// Declared outside the anonymous namespace below, since a declaration in there would have internal
// linkage and name a different function.
AssetTable fixture_assets();
}

namespace velnara::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the slowest machine that runs these is a busy two-core one.
constexpr auto deadline = 60s;

// Runs the default GLib main context on the calling thread until done() holds or the limit passes.
// GTK and WebKit callbacks are dispatched from this loop, so a plain sleep would keep the awaited
// event from happening. done() is tested before the clock, so a condition that already holds gives
// true even with a zero limit. done() may itself spin, as predicates that call js() do, and the
// limit is checked only between its calls.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // FALSE makes the iteration non-blocking, so the deadline keeps being checked when nothing
        // happens. The 2 ms nap follows only when nothing was dispatched, which spares the
        // processor without slowing a busy loop.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Keeps the loop turning for a fixed time, for expectations that something does not happen: an
// unwanted event gets its chance to be dispatched first. The extra second lets the predicate end
// the wait and not the limit; for 300 ms the predicate turns true just after 300 ms, while the
// limit lies at 1300 ms.
void spin_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    spin_until([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

// Passed by address to the completion callback in run_js. That callback runs on the same thread,
// from inside spin_until, so the fields need no lock or atomic.
struct ScriptResult {
    bool done = false;
    std::string value;  // JSON text of the result, or "error: ..." when the script threw
};

// Runs an async function body in the page and returns the JSON text of what it returns.
std::string run_js(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    // The inner async function lets a body use await and return early, and JSON.stringify turns
    // its result into one string. A body returning [1, 'a'] gives [1,"a"], and one returning the
    // string x gives "x" with its quotes, which is why expected strings in the tests carry quotes.
    // A body that returns nothing stringifies to undefined, which is no string and takes the
    // callback's last branch.
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            // When the script throws, the finish call returns null and sets error, so value is
            // touched only in the other branch. The error, the copied text and the value belong to
            // this callback, and each is released in the branch that received it.
            if (error != nullptr) {
                r->value = std::string("error: ") + error->message;
                g_error_free(error);
            } else {
                if (jsc_value_is_string(value)) {
                    gchar* text = jsc_value_to_string(value);
                    r->value = text;
                    g_free(text);
                } else {
                    r->value = "undefined";
                }
                g_object_unref(value);
            }
            r->done = true;
        },
        &result);
    // EXPECT is used because the fatal ASSERT form needs a function returning void. After a
    // timeout the failure names the script body and the returned text is empty.
    EXPECT_TRUE(spin_until([&] { return result.done; })) << body;
    return result.value;
}

// The process id keeps test processes running at once apart, and the counter keeps calls within
// one process apart: process 4242 gets velnara-gtk-4242-data-0, then velnara-gtk-4242-downloads-1.
// A folder left by an earlier process with the same id is emptied by the removal first.
fs::path fresh_dir(const std::string& name) {
    static int counter = 0;
    fs::path dir = fs::temp_directory_path() / ("velnara-gtk-" + std::to_string(::getpid()) + "-" +
                                                name + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A command handler for the page bridge's tests: a few commands that answer
// in the ways the back end does.
struct TestCommands {
    // Not owned. start() sets it before the handler is installed, because burst and pieces emit
    // events through it while they handle a call.
    GtkHost* host = nullptr;
    // Command names in order of arrival. Unknown names are recorded too, since the name is stored
    // before the command is looked up.
    std::vector<std::string> seen;

    // Returns true for a name it knows, having answered the reply or handed it to a thread that
    // will. For an unknown name it returns false and leaves the reply alone; the page then sees a
    // rejection such as "Command no_such_command not found".
    bool operator()(CommandCall call) {
        seen.push_back(call.name);
        if (call.name == "ordered") {
            // The members stand out of alphabetical order, so a reply that was parsed and sorted
            // on its way to the page would come back as a different text.
            call.reply.resolve(R"({"b":1,"a":2})");
        } else if (call.name == "echo") {
            // std::get throws std::bad_variant_access unless the arguments hold a json::Value, so
            // this command serves only calls with JSON arguments.
            call.reply.resolve(json::to_text(std::get<json::Value>(call.arguments)));
        } else if (call.name == "command_error") {
            call.reply.reject(
                R"({"code":"invalidInput","message":"The chat window is unavailable."})");
        } else if (call.name == "host_text") {
            // reject takes JSON text, so a plain sentence has to be quoted and escaped first; the
            // page then receives a string as the rejection, where command_error gives it an
            // object.
            call.reply.reject(json_string(not_managed_text("state", "get_settings")));
        } else if (call.name == "burst") {
            // The 100 events go out before the reply is resolved, inside one handler call, so the
            // page can check that the order of sending is kept.
            for (int i = 0; i < 100; ++i)
                (void)host->emit("tick", std::to_string(i));
            call.reply.resolve("\"done\"");
        } else if (call.name == "pieces") {
            // A streamed answer's deltas in one burst, faster than any page
            // takes calls, then (when asked) the answer's end.
            const json::Value& args = std::get<json::Value>(call.arguments);
            // Each piece is an object cut off just before its text value, plus the text to put
            // there. Successive texts may be joined into one event: pieces 0, 1 and 2 can arrive
            // as a single text "0,1,2,". The trailing comma keeps the numbers apart, so that a
            // lost or swapped piece shows in the joined text.
            for (int i = 0; i < 1000; ++i) {
                (void)host->emit_piece(
                    "chat://delta",
                    {R"({"type":"delta","requestId":"r","text":)", std::to_string(i) + ","});
            }
            // The end event is sent after the last piece and before the reply. Without it, the
            // reply alone follows the pieces, and the text still has to reach the page ahead of
            // that reply.
            if (args.find("end") != nullptr && args.find("end")->as_bool())
                (void)host->emit("chat://completed", R"({"type":"completed","requestId":"r"})");
            call.reply.resolve("\"done\"");
        } else if (call.name == "from_thread") {
            // Answered later from another thread, as the asynchronous commands are.
            std::thread([reply = call.reply] { reply.resolve("7"); }).detach();
        } else {
            return false;
        }
        return true;
    }
};

class HostTest : public ::testing::Test {
  protected:
    // Builds the host, waits for its pages, and checks that each page sees its own label, so a
    // bridge that is absent or swapped between the views fails here and not in a later
    // expectation. Tests call this themselves, with no handler to study early calls or with the
    // data folder of a previous host to study a restart. An empty path asks for a fresh folder.
    void start(bool with_handler = true, fs::path data = {}) {
        data_ = data.empty() ? fresh_dir("data") : data;
        downloads_ = fresh_dir("downloads");
        GtkHostOptions options;
        options.data_dir = data_;
        options.assets = fixture_assets();
        options.download_dir = downloads_;
        // Records the address in place of starting a browser, and reports success. The lambda
        // holds this, so the host must not outlive the fixture's members.
        options.link_opener = [this](std::string_view url) {
            links_.emplace_back(url);
            return true;
        };
        // The options are moved away here; data_ and downloads_ stay usable because the options
        // were given copies.
        host_ = std::make_unique<GtkHost>(std::move(options));
        commands_ = std::make_shared<TestCommands>();
        commands_->host = host_.get();
        if (with_handler)
            set_handler();
        ASSERT_TRUE(spin_until([&] { return host_->pages_loaded(); }));
        for (const char* label : {"toolbar", "chat"}) {
            ASSERT_EQ(run_js(view(label), "return window.__VELNARA__ && window.__VELNARA__.label;"),
                      std::string("\"") + label + "\"");
        }
    }

    // The handler holds its own shared pointer, so the commands live as long as the handler does.
    // The bridge is opened only after the handler is set, because opening it lets the calls held
    // so far through, and they need a handler to go to.
    void set_handler() {
        auto commands = commands_;
        host_->set_command_handler(
            [commands](CommandCall call) { return (*commands)(std::move(call)); });
        host_->open_bridge();
    }

    void TearDown() override {
        // The host goes before its folders, so that nothing of it still works in them while they
        // are deleted. The error_code overload keeps a failed deletion from throwing out of the
        // teardown.
        host_.reset();
        std::error_code ec;
        if (!data_.empty())
            fs::remove_all(data_, ec);
        if (!downloads_.empty())
            fs::remove_all(downloads_, ec);
    }

    WebKitWebView* view(std::string_view label) { return host_->web_view(label); }
    std::string js(std::string_view label, const std::string& body) {
        return run_js(view(label), body);
    }

    fs::path data_;
    fs::path downloads_;
    // Addresses given to the link opener, in order. Tests clear it between cases, so one entry
    // means one opening.
    std::vector<std::string> links_;
    std::shared_ptr<TestCommands> commands_;
    // Declared last and so destroyed first, while the links and commands that its callbacks use
    // still exist.
    std::unique_ptr<GtkHost> host_;
};

// ---- the page bridge ----

TEST_F(HostTest, RepliesAndFailuresReachThePageExactlyAsAnswered) {
    start();
    struct Case {
        const char* call;
        const char* expected;  // JSON text of the resolved value, or of {"rejected": value}
    };
    const Case cases[] = {
        {"ordered", R"({"b":1,"a":2})"},
        {"command_error",
         R"({"rejected":{"code":"invalidInput","message":"The chat window is unavailable."}})"},
        {"host_text",
         R"({"rejected":"state not managed for field `state` on command `get_settings`. You must call `.manage()` before using this command"})"},
        {"no_such_command", R"({"rejected":"Command no_such_command not found"})"},
        {"from_thread", "7"},
    };
    for (const Case& c : cases) {
        // The catch turns a rejection into an ordinary result, so both outcomes can be compared as
        // JSON: resolving with 7 gives 7, and rejecting with the string t gives {"rejected":"t"}.
        // Uncaught, the rejection would reach run_js as an error message and lose its structure.
        const std::string body = std::string("try { return await __VELNARA__.invoke('") + c.call +
                                 "'); } catch (e) { return { rejected: e }; }";
        EXPECT_EQ(js("chat", body), c.expected) << c.call;
    }
    // Arguments reach the command as the page sent them (in the canonical member order).
    EXPECT_EQ(
        js("toolbar",
           R"(return await __VELNARA__.invoke('echo', {z: "</script>", a: [1, 2.5, null]});)"),
        R"({"a":[1,2.5,null],"z":"</script>"})");
    EXPECT_EQ(commands_->seen.back(), "echo");
}

TEST_F(HostTest, EventsEmittedBeforeAReplyArriveBeforeIt) {
    start();
    // The array is read directly after the awaited reply, with no further wait. A length of 100
    // with 0 first and 99 last therefore means that the whole burst had been delivered by the time
    // invoke resolved.
    EXPECT_EQ(js("chat", R"(
        const got = [];
        await __VELNARA__.listen('tick', (payload) => got.push(payload));
        await __VELNARA__.invoke('burst');
        return [got.length, got[0], got[99]];)"),
              "[100,0,99]");
    // Both pages receive events; the toolbar page also listened to nothing and got nothing wrong.
}

TEST_F(HostTest, EventPayloadsArriveIntactAndRunNothing) {
    start();
    ASSERT_EQ(js("chat", R"(
        window.received = [];
        await __VELNARA__.listen('chat://delta', (payload, event) => window.received.push([payload, event]));
        return true;)"),
              "true");
    // The text holds a closing script tag, a whole script element, both kinds of quote, the UTF-8
    // bytes of U+2028 and the escape for a lone surrogate. Pasted into markup or script source,
    // the tag could end the script element, U+2028 ended a line inside string literals before
    // ES2019, and a lone surrogate has no valid UTF-8 form.
    const std::string payload =
        "{\"text\":\"</script><script>window.pwned=1</script>\\\"'\xE2\x80\xA8 \\ud800\",\"n\":1}";
    ASSERT_TRUE(host_->emit("chat://delta", payload));
    // No reply follows this event that could mark its arrival, so the page's count is polled.
    ASSERT_TRUE(spin_until([&] { return js("chat", "return window.received.length;") == "1"; }));
    // The comparison runs inside the page, where the lone surrogate can still be represented.
    // window.pwned stays undefined only if the script inside the text was treated as text.
    EXPECT_EQ(js("chat", R"(
        const [p, event] = window.received[0];
        return [p.text === "</script><script>window.pwned=1</script>\"'\u2028 \ud800", p.n, event,
                typeof window.pwned];)"),
              R"([true,1,"chat://delta","undefined"])");
}

TEST_F(HostTest, PiecesOfTextArriveJoinedInOrderBeforeTheEndAndTheReply) {
    start();
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += std::to_string(i) + ",";
    // The toolbar page has no listener for chat events, and is sent none.
    ASSERT_EQ(js("toolbar", R"(
        window.got = 0;
        await __VELNARA__.listen('chat://delta', () => { window.got += 1; });
        await __VELNARA__.listen('chat://completed', () => { window.got += 1; });
        return true;)"),
              "true");
    // The first round ends with the completed event, the second with the reply alone. The stop
    // functions that listen returned take the first round's listeners off before the second round
    // adds its own.
    for (const bool end : {true, false}) {
        // END as the last entry shows that the end event came after the final text; it is then
        // popped, so that only text is joined and compared. Fewer than 100 entries for 1000 pieces
        // shows that the pieces were joined and not delivered one by one.
        EXPECT_EQ(js("chat", std::string(R"(
            const texts = [];
            const stops = [
              await __VELNARA__.listen('chat://delta', (p) => texts.push(p.text)),
              await __VELNARA__.listen('chat://completed', () => texts.push('END')),
            ];
            await __VELNARA__.invoke('pieces', {end: )") +
                                 (end ? "true" : "false") + R"(});
            stops.forEach((stop) => stop());
            const ended = texts.at(-1) === 'END';
            if (ended) texts.pop();
            return [texts.join(''), ended, texts.length < 100];)"),
                  "[\"" + expected + "\"," + (end ? "true" : "false") + ",true]")
            << end;
    }
    // Gives an event on its way to the toolbar page time to arrive. That page does register for
    // both chat events, so a count of 0 means that listening alone does not bring them to it.
    spin_for(200ms);
    EXPECT_EQ(js("toolbar", "return window.got;"), "0");
}

TEST_F(HostTest, PagesEmitOnlyTheActionEventToEveryWindow) {
    start();
    ASSERT_EQ(js("chat",
                 "window.actions = []; await __VELNARA__.listen('action://selected', (p) => "
                 "window.actions.push(p)); return true;"),
              "true");
    ASSERT_EQ(js("toolbar",
                 "window.actions = []; await __VELNARA__.listen('action://selected', (p) => "
                 "window.actions.push(p)); return true;"),
              "true");
    EXPECT_EQ(js("toolbar", "return await __VELNARA__.emit('action://selected', {b: 1, a: 'x'});"),
              "null");
    // The toolbar's emit has resolved, but that says nothing about the chat page having run its
    // listener, so the chat page is polled.
    EXPECT_TRUE(spin_until([&] { return js("chat", "return window.actions.length;") == "1"; }));
    // The payload keeps the member order in which the toolbar wrote it, unlike command arguments,
    // which reach the handler in canonical order.
    EXPECT_EQ(js("chat", "return window.actions[0];"), R"({"b":1,"a":"x"})");
    EXPECT_EQ(js("toolbar", "return window.actions.length;"), "1");  // the sender included
    // An event name that pages may not emit is answered with a rejection holding a text; the catch
    // returns that text as the script's result.
    EXPECT_EQ(js("toolbar",
                 "try { await __VELNARA__.emit('chat://delta', {}); return 'sent'; } "
                 "catch (e) { return e; }"),
              R"("event.emit of \"chat://delta\" not allowed")");
}

TEST_F(HostTest, CallsBeforeTheHandlerAreHeldAndServedInOrder) {
    start(/*with_handler=*/false);
    // The promises are stored and not awaited. Awaiting them here would hold run_js until its
    // deadline, since no reply can come before the handler is set.
    ASSERT_EQ(js("chat", R"(
        window.early = [__VELNARA__.invoke('ordered'), __VELNARA__.invoke('echo', {n: 2})];
        return true;)"),
              "true");
    // Time for both messages to reach the host, so that the empty list below means they were held
    // and not merely still on their way.
    spin_for(300ms);
    EXPECT_TRUE(commands_->seen.empty());
    set_handler();
    // Promise.all returns results in the order of its input, whatever the order of completion, so
    // this line checks the answers, and the list of seen names checks the order of service.
    EXPECT_EQ(js("chat", "return await Promise.all(window.early);"), R"([{"b":1,"a":2},{"n":2}])");
    EXPECT_EQ(commands_->seen, (std::vector<std::string>{"ordered", "echo"}));
}

TEST_F(HostTest, APageOfAnotherOriginGetsNoBridgeAndNoDispatch) {
    start();
    WebKitWebView* chat = view("chat");
    // Past the navigation rule, as a page that got there some other way.
    const gulong policy = g_signal_handler_find(
        chat, G_SIGNAL_MATCH_ID, g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
        nullptr, nullptr);
    ASSERT_NE(policy, 0u);
    g_signal_handler_block(chat, policy);
    bool finished = false;
    // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // needs. Such a lambda cannot capture, so the flag travels through the data pointer.
    gulong id = g_signal_connect(chat, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                     if (e == WEBKIT_LOAD_FINISHED)
                                         *static_cast<bool*>(d) = true;
                                 }),
                                 &finished);
    // The base address gives the document its origin; the markup comes from the string, so no
    // server has to listen on that port.
    webkit_web_view_load_html(chat, "<p>elsewhere</p>", "http://127.0.0.1:65531/");
    ASSERT_TRUE(spin_until([&] { return finished; }));
    // The handler holds the address of a local variable, so it is disconnected as soon as the wait
    // is over.
    g_signal_handler_disconnect(chat, id);
    // Tries both ways in: the bridge object and the raw message handler beneath it. If the handler
    // does not exist, the property access throws; if it rejects, the await throws. Both end as
    // 'refused'.
    EXPECT_EQ(js("chat", R"(
        const bridge = typeof window.__VELNARA__;
        let answer;
        try {
          answer = await window.webkit.messageHandlers.velnara.postMessage(
              JSON.stringify({kind: 'invoke', cmd: 'ordered', args: {}}));
        } catch (e) { answer = 'refused'; }
        return [bridge, answer];)"),
              R"(["undefined","refused"])");
    EXPECT_TRUE(commands_->seen.empty());
}

TEST_F(HostTest, WindowCallsActOnTheCallersWindowAndOthersAreRefused) {
    start();
    EXPECT_EQ(js("toolbar", "return await __VELNARA__.window.outerSize();"),
              R"({"width":380,"height":52})");
    EXPECT_EQ(js("chat", "return await __VELNARA__.window.outerSize();"),
              R"({"width":420,"height":640})");
    EXPECT_EQ(js("chat", R"(
        const p = await __VELNARA__.window.cursorPosition();
        return [typeof p.x, typeof p.y];)"),
              R"(["number","number"])");
    // Nothing the bridge offers can ask for more; a raw message is refused with a text.
    EXPECT_EQ(js("chat", R"(
        const text = await window.webkit.messageHandlers.velnara.postMessage(
            JSON.stringify({kind: 'window', op: 'set_size', value: {width: 1, height: 1}}));
        return JSON.parse(text);)"),
              R"({"err":"window.set_size not allowed"})");
    // Object.isFrozen looks at one level only, so the nested window object is checked on its own.
    EXPECT_EQ(
        js("chat", "return Object.isFrozen(__VELNARA__) && Object.isFrozen(__VELNARA__.window);"),
        "true");
    // With the button up, dragging starts nothing and answers null.
    EXPECT_EQ(js("chat", "return await __VELNARA__.window.startDragging();"), "null");

    // Monitors: containment is ours, a point outside every monitor has none.
    auto outside = host_->monitor_at(Point{-5, -5});
    // The outer result tells whether the query worked, the inner optional whether a monitor
    // contains the point. A point off the screen is thus a success without a value and not an
    // error.
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->has_value());
    auto inside = host_->monitor_at(Point{10, 10});
    ASSERT_TRUE(inside && inside->has_value());
    EXPECT_EQ((*inside)->bounds.left, 0);
    EXPECT_GT((*inside)->bounds.right, 10);
}

TEST_F(HostTest, WindowCallsFromOtherThreadsWaitForTheLoopAndFailOnceItStops) {
    start();
    std::atomic<bool> done{false};
    // Starts as an error, so a success seen after the join must have been written by the calling
    // thread.
    HostResult<Size> size = std::unexpected(HostError{"not asked yet"});
    std::thread caller([&] {
        size = host_->window_size("toolbar");
        done = true;
    });
    // The main thread has to turn the loop before joining: the other thread's call is answered
    // from this loop, and a join at this point would leave both waiting for each other.
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    caller.join();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (Size{380, 52}));

    // Once the loop is stopping, a waiting caller is released instead of hanging.
    host_->exit(0);
    std::thread late([&] { size = host_->window_size("toolbar"); });
    late.join();  // no spinning: the answer cannot come from the loop
    // size still held the success from the first call, so an error here was written by the late
    // call.
    EXPECT_FALSE(size);
}

// ---- pages served on the app origin ----

TEST_F(HostTest, AssetsAreServedByExactPathWithTheirTypeAndThePolicy) {
    start();
    WebKitWebView* chat = view("chat");
    struct Case {
        const char* url;
        guint status;
        const char* type;
    };
    const Case cases[] = {
        {"velnara://app/index.html?surface=toolbar", 200, "text/html"},
        {"velnara://app/assets/fixture.js", 200, "text/javascript"},
        {"velnara://app/assets/fixture.css", 200, "text/css"},
        {"velnara://app/assets/nope.js", 404, nullptr},
        {"velnara://app/../x", 404, nullptr},
        {"velnara://app/", 404, nullptr},
    };
    // The same view loads each address in turn. A 404 also ends in WEBKIT_LOAD_FINISHED, so one
    // wait serves both outcomes, and a null type in the table means that only the status is
    // compared.
    for (const Case& c : cases) {
        bool finished = false;
        gulong id = g_signal_connect(chat, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         if (e == WEBKIT_LOAD_FINISHED)
                                             *static_cast<bool*>(d) = true;
                                     }),
                                     &finished);
        webkit_web_view_load_uri(chat, c.url);
        ASSERT_TRUE(spin_until([&] { return finished; })) << c.url;
        g_signal_handler_disconnect(chat, id);
        // The main resource is the document of the load that just finished, so its response
        // carries the status and type given for this address.
        WebKitURIResponse* response =
            webkit_web_resource_get_response(webkit_web_view_get_main_resource(chat));
        ASSERT_NE(response, nullptr) << c.url;
        EXPECT_EQ(webkit_uri_response_get_status_code(response), c.status) << c.url;
        if (c.type != nullptr) {
            EXPECT_STREQ(webkit_uri_response_get_mime_type(response), c.type) << c.url;
        }
    }
    // The document with a query is the document: the bridge and the page are there.
    webkit_web_view_load_uri(chat, "velnara://app/index.html?surface=toolbar");
    // Polled because the text is put in by the page's script, and until then the expression gives
    // an empty string. The query says toolbar while the expected text says chat: the page takes
    // its name from the view it runs in.
    ASSERT_TRUE(spin_until([&] {
        return js("chat", "return document.querySelector('#app p')?.textContent ?? '';") ==
               "\"mounted in chat\"";
    }));
}

// A loopback server that counts the connections it is asked for.
class CountingServer {
  public:
    // Port 0, left by the zeroed address, lets the kernel choose a free port, and getsockname
    // reads the choice back. The socket already listens when the thread starts, so a connection
    // made straight after construction waits in the backlog and is still counted.
    CountingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0)
            std::abort();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms timeout brings the loop back to its stop check. A blocking accept
                // would keep the destructor waiting in join for a connection that the test expects
                // never to come.
                if (::poll(&p, 1, 50) > 0) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        // Only the fact of a connection counts, so it is closed without reading a
                        // byte.
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    // The thread is joined before the descriptor is closed, so it cannot poll a closed descriptor
    // or one whose number has been given out again.
    ~CountingServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    // Written by the server's thread and read by the test's, hence atomic.
    std::atomic<int> connections_{0};
    std::jthread thread_;
};

TEST_F(HostTest, RemoteImagesScriptsAndFetchesReachNothing) {
    start();
    CountingServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The image, the script and the fetch each break a different directive, and the loop waits up
    // to 200 times 25 ms, or 5 seconds, for the three reports. The suffix -elem is cut off, so
    // script-src-elem counts as script-src, and sorting makes the result independent of the order
    // of the reports.
    const std::string result = js("chat", R"(
        const base = ')" + base + R"(';
        const img = document.createElement('img');
        img.src = base + '/image.png';
        document.body.append(img);
        const script = document.createElement('script');
        script.src = base + '/script.js';
        document.head.append(script);
        let fetched = 'no';
        try { await fetch(base + '/data'); fetched = 'yes'; } catch (e) {}
        for (let i = 0; i < 200 && window.fixture.violations.length < 3; i++) {
          await new Promise((r) => setTimeout(r, 25));
        }
        return [fetched, window.fixture.violations.map((d) => d.replace(/-elem$/, '')).sort()];)");
    EXPECT_EQ(result, R"(["no",["connect-src","img-src","script-src"]])");
    // Leaves time for a late connection to be accepted on the server's thread, whose poll returns
    // at least every 50 ms.
    spin_for(200ms);
    EXPECT_EQ(server.connections(), 0);
}

// ---- navigation and links ----

TEST_F(HostTest, ViewsNeverLeaveTheAppOriginAndLinksGoToTheOpener) {
    start();
    const std::string start_url = js("chat", "return location.href;");
    for (const char* target :
         {"https://127.0.0.1:65531/", "file:///etc/hostname", "http://127.0.0.1:65531/x"}) {
        // Setting location.href only starts the navigation, and the script returns at once. The
        // wait after it lets the host decide on the request before the address is read again.
        js("chat", std::string("location.href = '") + target + "'; return true;");
        spin_for(300ms);
        EXPECT_EQ(js("chat", "return location.href;"), start_url) << target;
    }
    // A plain click on a link is cancelled too.
    js("chat", R"(
        const a = document.createElement('a');
        a.href = 'http://127.0.0.1:65531/plain';
        document.body.append(a);
        a.click();
        return true;)");
    spin_for(300ms);
    EXPECT_EQ(js("chat", "return location.href;"), start_url);
    // Plain navigations and plain clicks are dropped without reaching the opener; in this test
    // only window.open, clicks with a modifier and open_link hand an address over.
    EXPECT_TRUE(links_.empty());

    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"http://127.0.0.1:65531/a", true}, {"https://127.0.0.1:65531/b", true},
        {"mailto:someone@127.0.0.1", true}, {"tel:+100200300", true},
        {"file:///etc/hostname", false},    {"javascript:alert(1)", false},
    };
    // Real clicks: WebKit takes the modifiers of a link click only from the user's input.
    ASSERT_TRUE(host_->show_window("chat"));
    ASSERT_TRUE(host_->focus_window("chat"));
    GtkWidget* chat_window = GTK_WIDGET(host_->gtk_window("chat"));
    // Showing a window under a window manager takes effect later, and the pointer can click only
    // on a window that is already mapped.
    ASSERT_TRUE(
        spin_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(chat_window)); }));
    // xdotool accepts the window id in decimal. With --window its coordinates are relative to that
    // window, so 100 100 falls inside the 300 by 300 pixel link placed at the page's top left
    // corner.
    const std::string xid =
        std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(chat_window)));
    for (const Case& c : cases) {
        for (const char* how : {"open", "ctrl", "shift"}) {
            links_.clear();
            const bool open = std::string_view(how) == "open";
            // For open, the script itself asks for a new window. For ctrl and shift it only lays a
            // link under the pointer, after removing the one from the previous round, so that the
            // click which follows meets the current address.
            js("chat", std::string(R"(
                const url = ')") +
                           c.url + R"(';
                if (')" + how +
                           R"(' === 'open') { window.open(url); return true; }
                document.querySelector('a.probe')?.remove();
                const a = document.createElement('a');
                a.className = 'probe';
                a.href = url;
                a.textContent = 'link';
                Object.assign(a.style, {position: 'fixed', left: '0', top: '0', width: '300px', height: '300px',
                                        display: 'block'});
                document.body.append(a);
                return true;)");
            if (!open) {
                const std::string key = std::string_view(how) == "ctrl" ? "ctrl" : "shift";
                // Press, click and release sit in one command, so the modifier is not still held
                // down in the next round.
                const std::string command = "xdotool mousemove --window " + xid +
                                            " 100 100 keydown " + key + " click 1 keyup " + key;
                ASSERT_EQ(std::system(command.c_str()), 0);
            }
            if (c.opened) {
                EXPECT_TRUE(spin_until([&] { return !links_.empty(); }, 10s))
                    << c.url << " " << how;
                // The first entry ends the wait above; this extra time would reveal a second
                // opening of the same link, which the comparison with a list of exactly one
                // address would catch.
                spin_for(100ms);
                EXPECT_EQ(links_, std::vector<std::string>{c.url}) << c.url << " " << how;
            } else {
                spin_for(300ms);
                EXPECT_TRUE(links_.empty()) << c.url << " " << how;
            }
            EXPECT_EQ(js("chat", "return location.href;"), start_url);
        }
    }
    // The Host's own open_link keeps to the same schemes.
    for (const Case& c : cases) {
        links_.clear();
        // The opener has already been called, or not, when open_link returns, so links_ is
        // compared without turning the loop.
        EXPECT_EQ(host_->open_link(c.url).has_value(), c.opened) << c.url;
        EXPECT_EQ(links_, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
            << c.url;
    }
}

// ---- windows under the window manager ----

Window xid_of(GtkWindow* window) {
    // The widget must be realized, because before that it has no GDK window to take an id from.
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

// Reads a window property as a list of numbers, empty when the property is absent or its items are
// not 32 bits wide. Xlib hands format 32 items over as unsigned long, 8 bytes each on 64-bit
// Linux, so the cast must not be to a 32-bit type. At most 64 items are read.
std::vector<unsigned long> x_property(Window window, const char* name) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Atom type;
    int format;
    unsigned long count;
    unsigned long rest;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                           AnyPropertyType, &type, &format, &count, &rest, &data) == Success &&
        data != nullptr && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    // Xlib may return a buffer even when the branch above was not taken, for instance for another
    // item format, so it is freed outside that branch.
    if (data != nullptr)
        XFree(data);
    return out;
}

// The window manager publishes the active window on the root window. Without that property the
// result is 0, which equals no real window's id.
Window active_window() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    auto v = x_property(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
}

bool has_state(Window window, const char* state) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // With False, the atom is created if the server does not know it yet; a state that was never
    // set then simply matches nothing in the list.
    const Atom atom = XInternAtom(display, state, False);
    for (unsigned long s : x_property(window, "_NET_WM_STATE")) {
        if (s == atom)
            return true;
    }
    return false;
}

TEST_F(HostTest, KeepAboveAndShowingTheToolbarWithoutTakingTheFocus) {
    start();
    // Another application has the focus.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 200);
    gtk_widget_show_all(other);
    // Presents the window with the X server's current time. Window managers compare this time with
    // the last user activity and may refuse the focus to a request that looks old.
    gtk_window_present_with_time(GTK_WINDOW(other),
                                 gdk_x11_get_server_time(gtk_widget_get_window(other)));
    const Window other_xid = xid_of(GTK_WINDOW(other));
    ASSERT_TRUE(spin_until([&] { return active_window() == other_xid; }));

    ASSERT_TRUE(host_->set_window_position("toolbar", Point{300, 300}));
    ASSERT_TRUE(host_->show_window_inactive("toolbar"));
    GtkWindow* toolbar = host_->gtk_window("toolbar");
    ASSERT_TRUE(spin_until(
        [&] { return gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(toolbar))); }));
    // The focus is expected to stay where it is, which cannot be polled for, so a possible change
    // gets a full second to show itself.
    spin_for(1s);
    EXPECT_EQ(active_window(), other_xid);
    EXPECT_TRUE(has_state(xid_of(toolbar), "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(host_->window_position("toolbar"), (Point{300, 300}));

    // The chat page asks for keep-above on its own window.
    ASSERT_TRUE(host_->show_window("chat"));
    GtkWindow* chat = host_->gtk_window("chat");
    ASSERT_TRUE(spin_until(
        [&] { return gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(chat))); }));
    EXPECT_EQ(js("chat", "return await __VELNARA__.window.setAlwaysOnTop(true);"), "null");
    // The page's call is answered once the request has been made, while the state on the window is
    // set by the window manager in its own time, hence the polling.
    EXPECT_TRUE(spin_until([&] { return has_state(xid_of(chat), "_NET_WM_STATE_ABOVE"); }));
    EXPECT_EQ(js("chat", "return await __VELNARA__.window.setAlwaysOnTop(false);"), "null");
    EXPECT_TRUE(spin_until([&] { return !has_state(xid_of(chat), "_NET_WM_STATE_ABOVE"); }));
    // GTK keeps a toplevel window alive until it is destroyed, so without this call it would stay
    // on the display for the tests that follow.
    gtk_widget_destroy(other);
}

// The toolbar window is exactly its size whatever its page holds: a page
// taller than the window (as a default font with taller lines makes it, or a
// larger font scale; scripts run these cases under both) leaves it 380x52,
// hidden and shown.
TEST_F(HostTest, TheToolbarWindowKeepsItsSizeWhenItsPageIsTaller) {
    start();
    const auto size = [&] {
        const HostResult<Size> s = host_->window_size("toolbar");
        // A failed query becomes 0 by 0, which matches no expected size, so the comparison also
        // covers the error.
        return s ? std::pair{s->width, s->height} : std::pair{0u, 0u};
    };
    ASSERT_EQ(js("toolbar", R"(document.body.style.minHeight = '90px';
        return document.documentElement.scrollHeight > 52;)"),
              "true");
    GtkWidget* page = GTK_WIDGET(view("toolbar"));
    // The size check means something only once GTK has been told of the taller page. Until the
    // view's natural height exceeds 52, the window has no reason to grow, and the test would pass
    // without testing anything.
    ASSERT_TRUE(spin_until([&] {
        int minimum = 0;
        int natural = 0;
        gtk_widget_get_preferred_height(page, &minimum, &natural);
        return natural > 52;
    })) << "the view never asked for its page's height";
    EXPECT_EQ(size(), (std::pair{380u, 52u}));

    ASSERT_TRUE(host_->show_window_inactive("toolbar"));
    GtkWindow* toolbar = host_->gtk_window("toolbar");
    ASSERT_TRUE(spin_until(
        [&] { return gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(toolbar))); }));
    spin_for(500ms);
    EXPECT_EQ(size(), (std::pair{380u, 52u}));
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Asks GDK for the size of the shown window as well, so the answer does not rest on the host's
    // own account of it.
    gdk_window_get_geometry(gtk_widget_get_window(GTK_WIDGET(toolbar)), &x, &y, &width, &height);
    EXPECT_EQ(width, 380);
    EXPECT_EQ(height, 52);
    EXPECT_EQ(js("toolbar", "return await __VELNARA__.window.outerSize();"),
              R"({"width":380,"height":52})");
}

TEST_F(HostTest, ClosingTheChatWindowHidesItAndItShowsAgain) {
    start();
    GtkWindow* chat = host_->gtk_window("chat");
    ASSERT_TRUE(host_->show_window("chat"));
    ASSERT_TRUE(host_->focus_window("chat"));
    // The key press goes to whichever window has the focus, so the chat window must be the active
    // one before alt+F4 is sent.
    ASSERT_TRUE(spin_until([&] { return active_window() == xid_of(chat); }));
    // The window manager handles this shortcut and asks the window to close, as it would for a
    // user; --clearmodifiers lifts modifier keys that are still down.
    ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+F4"), 0);
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(chat)); }));
    EXPECT_TRUE(host_->window_exists("chat"));
    ASSERT_TRUE(host_->show_window("chat"));
    ASSERT_TRUE(host_->focus_window("chat"));
    EXPECT_TRUE(spin_until(
        [&] { return gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(chat))); }));
    // The page lived on through it.
    EXPECT_EQ(js("chat", "return window.__VELNARA__.label;"), "\"chat\"");
}

// A select field's open option list is a GTK menu, drawn in GTK's look: the
// application's dark preference follows the pages' theme, and the session's
// own comes back for the system theme.
TEST_F(HostTest, TheHostsOwnDrawingFollowsThePagesTheme) {
    start();
    GtkSettings* settings = gtk_settings_get_default();
    auto prefers_dark = [settings] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
    };
    // The session's preference differs between machines, so it is recorded and not assumed.
    const bool session = prefers_dark();
    host_->set_native_theme(NativeTheme::Dark);
    EXPECT_TRUE(prefers_dark());
    host_->set_native_theme(NativeTheme::Light);
    EXPECT_FALSE(prefers_dark());
    // Dark is set once more before going back. After Light, a session that also prefers light
    // would match even if Session did nothing.
    host_->set_native_theme(NativeTheme::Dark);
    host_->set_native_theme(NativeTheme::Session);
    EXPECT_EQ(prefers_dark(), session);
}

// ---- browser storage and downloads ----

TEST_F(HostTest, LocalStorageIsSharedBetweenTheViewsAndEmptyAfterARestart) {
    start();
    const fs::path data = data_;
    // Browsers send a storage event to the other documents of an origin and not to the one that
    // wrote. One event in the chat page therefore shows that both views share a single storage
    // area.
    EXPECT_EQ(js("toolbar", "localStorage.setItem('velnara.selection', '{\"t\":1}'); return true;"),
              "true");
    EXPECT_TRUE(spin_until(
        [&] { return js("chat", "return window.fixture.storageEvents.length;") == "1"; }));
    EXPECT_EQ(js("chat",
                 "return [window.fixture.storageEvents[0].key, "
                 "localStorage.getItem('velnara.selection')];"),
              R"(["velnara.selection","{\"t\":1}"])");
    spin_for(1500ms);  // let the storage reach the disk

    // The first host is destroyed before a second one is built on the same folder, so the two
    // never use it at once.
    host_.reset();
    data_.clear();  // kept for the next start
    start(true, data);
    EXPECT_EQ(js("chat", "return localStorage.length;"), "0");
    EXPECT_EQ(js("toolbar", "return localStorage.getItem('velnara.selection');"), "null");
    // Masked to the permission bits, the folder must be exactly 0700: full access for the owner
    // and none for group or others.
    EXPECT_EQ(fs::status(data / "webkit").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HostTest, TwoDownloadsWithOneNameGiveTwoFiles) {
    start();
    // A file that cannot be opened reads as an empty string, so a non-empty result means that the
    // download has written its bytes.
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The page asks for '../Notes today.md'. The folder part is dropped, so the file lands in the
    // download folder, and the second one gets its number before the extension.
    const fs::path first = downloads_ / "Notes today.md";
    const fs::path second = downloads_ / "Notes today (1).md";
    // One export after the other, as a user clicks them: a second navigation
    // sent while the first still waits for its policy decision replaces it
    // in WebKit (only scripts click that fast).
    for (const char* text : {"first", "second"}) {
        js("chat", std::string(R"(
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob([')") +
                       text + R"('], {type: 'text/markdown;charset=utf-8'}));
            a.download = '../Notes today.md';
            document.body.append(a);
            a.click();
            return true;)");
        // In the second round the first file already satisfies this at once, so the wait after the
        // loop is the one that covers the second file.
        ASSERT_TRUE(spin_until([&] { return fs::exists(first) && !read(first).empty(); }));
    }
    ASSERT_TRUE(spin_until([&] {
        return fs::exists(first) && fs::exists(second) && !read(first).empty() &&
               !read(second).empty();
    })) <<
        [&] {
            // GoogleTest evaluates the streamed message only when the assertion fails, so this
            // lists the folder as it stands at the timeout.
            std::string found;
            for (const auto& entry : fs::directory_iterator(downloads_))
                found += " \"" + entry.path().filename().string() + "\" (" +
                         std::to_string(entry.file_size()) + " bytes)";
            return "in the download folder:" + found;
        }();
    spin_for(300ms);
    EXPECT_EQ(read(first), "first");
    EXPECT_EQ(read(second), "second");
    // Exactly two entries: a partial or temporary file left beside the finished ones would fail
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator{}), 2);
}

// ---- rules apart from the views ----

TEST(PageRules, OriginsLinksAndDownloadNames) {
    // The host must be app and nothing more: a longer host name, a port, a user part or another
    // scheme makes a different origin, even where the text begins the same way.
    EXPECT_TRUE(is_app_origin("velnara://app/index.html"));
    EXPECT_TRUE(is_app_origin("velnara://app"));
    EXPECT_FALSE(is_app_origin("velnara://app.example/index.html"));
    EXPECT_FALSE(is_app_origin("velnara://app:1/index.html"));
    EXPECT_FALSE(is_app_origin("velnara://app@x/"));
    EXPECT_FALSE(is_app_origin("http://app/"));

    // Schemes are compared without regard to case and as a whole, so HTTPS passes while httpx,
    // which merely begins with http, does not.
    EXPECT_TRUE(is_openable_link("HTTPS://127.0.0.1/"));
    EXPECT_FALSE(is_openable_link("httpx://127.0.0.1/"));
    EXPECT_FALSE(is_openable_link("data:text/html,x"));

    // Both kinds of slash end a folder part, so only the last segment is kept. Control characters
    // are dropped, turning a, newline, b, DEL, .md into ab.md, and outer spaces and the leading
    // dot are trimmed. If nothing usable is left, as for ".." or an empty name, the name becomes
    // download.
    const std::pair<const char*, const char*> names[] = {
        {"notes.md", "notes.md"}, {"../../etc/passwd", "passwd"},
        {"a\\b\\c.md", "c.md"},   {"..", "download"},
        {"", "download"},         {" .hidden.md ", "hidden.md"},
        {"a\nb\x7f.md", "ab.md"},
    };
    for (const auto& [given, expected] : names)
        EXPECT_EQ(safe_download_name(given), expected) << given;
}

TEST(Assets, EveryEmbeddedFileUnpacksToItsRecordedSize) {
    // An empty table would let the loop below pass without checking a single file.
    ASSERT_FALSE(fixture_assets().empty());
    for (const Asset& asset : fixture_assets()) {
        auto body = unpack(asset);
        ASSERT_TRUE(body) << asset.path;
        EXPECT_EQ(body->size(), asset.size) << asset.path;
    }
    for (const Asset& asset : app_assets())
        EXPECT_TRUE(unpack(asset)) << asset.path;
}

}  // namespace
}  // namespace velnara::host

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already taken its own flags out of argv when GTK reads it. gtk_init_check
    // reports an absent display by returning FALSE, where gtk_init would end the process itself,
    // so the message below can say how to run the program.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "gtk_host_test: no X11 display (run it through run_under_x.sh)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
