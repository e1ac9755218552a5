#pragma once
// An in-memory host: the event loop runs on a thread of its own, windows are
// records of their state, monitors are configurable, the tray and shortcuts
// can be clicked and pressed by a test, and everything the pages would see
// (events and replies) is logged in the order the loop delivers it, unless
// the host is made without its log (a long-running user reads what it needs
// through the observer). Any operation can be made to fail with a chosen
// message.

#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "host/app_windows.hpp"
#include "host/host.hpp"

namespace velnara::host {

struct WindowState {
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    bool maximized = false;
    int drag_requests = 0;
    int inactive_shows = 0;  // shows that did not take the focus
    Point position{};
    Size size{};
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct CallResult {
    bool ok = false;
    std::string text;  // JSON text of the reply or failure value
};

// A call on its way: the id its reply carries in the page log, and the reply.
struct PendingCall {
    std::uint64_t id = 0;
    std::future<CallResult> result;
};

// Whether the host keeps every message it delivers to the pages, for
// page_log() and events(): a test reads them; a program serving calls for
// hours would only grow.
enum class PageLog : std::uint8_t { Kept, Dropped };

class HeadlessHost final : public Host {
  public:
    // Maps a shortcut text to what identifies its keys (texts naming the same
    // keys map to the same identity), or none when the text does not parse.
    using ShortcutIdentity = std::function<std::optional<std::string>(std::string_view)>;

    explicit HeadlessHost(PageLog page_log = PageLog::Kept);
    ~HeadlessHost() override;

    void set_shortcut_identity(ShortcutIdentity identity);

    // ---- driving it ----
    // Calls a command as a page in window `label` would; the future is ready
    // when the reply has been delivered through the loop.
    std::future<CallResult> call(std::string name, json::Value arguments,
                                 std::string label = std::string(chat_label));
    std::future<CallResult> call_with_bytes(std::string name, std::string bytes,
                                            std::string label = std::string(chat_label));
    // As call, for a caller that matches replies in the page log to its calls.
    PendingCall start_call(std::string name, json::Value arguments,
                           std::string label = std::string(chat_label));
    // Waits until every task posted before this call has run.
    void wait_idle();
    // Runs `f` on the loop and waits for it.
    void run_on_loop(std::function<void()> f);

    void add_window(std::string label, WindowState state = {});
    void close_window(std::string_view label);
    std::optional<WindowState> window(std::string_view label) const;
    void set_monitors(std::vector<Monitor> monitors);
    void set_cursor(Point p);

    // The next call of `operation` (its Host method name) fails with `message`;
    // with `always`, every call does until cleared.
    void fail(std::string operation, std::string message, bool always = false);
    void clear_failures();

    void click_tray_item(std::string_view id);
    void activate_tray_icon();
    std::vector<TrayItem> tray_items() const;
    bool tray_created() const;

    // Marks a shortcut as held by another program: registering it fails.
    void take_shortcut_elsewhere(std::string text);
    std::vector<std::string> registered_shortcuts() const;
    // Key down (repeated calls are the keyboard's auto-repeat) and key up.
    void press_shortcut(std::string_view text);
    void release_shortcut(std::string_view text);
    // Waits for the release handlers that are still running.
    void join_shortcut_threads();

    // Empty when the host was made with PageLog::Dropped.
    std::vector<PageMessage> page_log() const;
    std::vector<PageMessage> events() const;
    // Called on the loop for every message delivered to the pages. `seen`,
    // when given, is called on the loop after messages were delivered and
    // before the loop runs anything else or waits: an observer that gathers
    // what it is shown can pass it on in one piece there.
    void set_page_observer(std::function<void(const PageMessage&)> observer,
                           std::function<void()> seen = {});
    std::vector<std::string> opened_links() const;
    NativeTheme native_theme() const;
    std::optional<int> exit_code() const;
    int restart_requests() const;
    // Blocks until exit() or restart() has been requested.
    void wait_for_end();

  protected:
    void post_impl(std::function<void()> task) override;
    bool on_main_thread_impl() const override;
    void deliver_impl(const PageMessage& message) override;
    // Events are relayed one by one as they were emitted, never joined (a
    // piece of a text is written out as it comes).
    void queue_event_impl(std::string_view event, std::string payload_json,
                          EventJoin join) override;
    [[nodiscard]] HostResult<void> emit_impl(std::string_view event) override;
    void exit_impl(int code) override;
    void restart_impl() override;
    bool window_exists_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> show_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> show_window_inactive_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> hide_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> focus_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> set_window_position_impl(std::string_view label,
                                                            Point position) override;
    [[nodiscard]] HostResult<Point> window_position_impl(std::string_view label) override;
    [[nodiscard]] HostResult<Size> window_size_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> set_always_on_top_impl(std::string_view label,
                                                          bool on_top) override;
    [[nodiscard]] HostResult<void> toggle_maximize_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> start_dragging_impl(std::string_view label) override;
    [[nodiscard]] HostResult<Point> cursor_position_impl() override;
    [[nodiscard]] HostResult<std::optional<Monitor>> monitor_at_impl(Point point) override;
    [[nodiscard]] HostResult<void> create_tray_impl(
        std::vector<TrayItem> items, std::function<void(std::string_view)> on_item,
        std::function<void()> on_icon_activate) override;
    [[nodiscard]] HostResult<void> set_tray_item_label_impl(std::string_view id,
                                                            std::string label) override;
    [[nodiscard]] HostResult<void> register_shortcut_impl(std::string_view text,
                                                          ShortcutHandler handler) override;
    [[nodiscard]] HostResult<void> unregister_shortcut_impl(std::string_view text) override;
    [[nodiscard]] HostResult<void> open_link_impl(std::string_view url) override;
    void set_native_theme_impl(NativeTheme theme) override;

  private:
    std::optional<HostError> take_failure(std::string_view operation);
    [[nodiscard]] HostResult<WindowState*> find_window(std::string_view label,
                                                       std::string_view operation);
    PendingCall dispatch(std::string name, std::variant<json::Value, BytesPayload> arguments,
                         std::string label);
    std::optional<std::string> identity_of(std::string_view text) const;

    mutable std::mutex mutex_;  // guards all state below but the queue
    std::map<std::string, WindowState, std::less<>> windows_;
    std::vector<Monitor> monitors_;
    Point cursor_{};
    std::map<std::string, std::pair<std::string, bool>, std::less<>> failures_;
    std::atomic<bool> may_fail_{false};  // set once any failure has been set up
    std::vector<TrayItem> tray_;
    bool tray_created_ = false;
    std::function<void(std::string_view)> on_tray_item_;
    std::function<void()> on_tray_icon_;
    struct Registration {
        std::string text;
        ShortcutHandler handler;
        bool down = false;
    };
    std::map<std::string, Registration> shortcuts_;  // by identity
    std::set<std::string> taken_;                    // identities held elsewhere
    ShortcutIdentity identity_;
    std::list<std::jthread> release_threads_;
    const PageLog keep_log_;
    std::vector<PageMessage> log_;
    std::function<void(const PageMessage&)> observer_;
    std::function<void()> seen_;
    bool delivered_ = false;            // loop only: messages delivered since seen_ was last called
    std::size_t delivered_unseen_ = 0;  // loop only: events delivered since then
    std::vector<std::string> links_;
    NativeTheme native_theme_ = NativeTheme::Session;
    std::optional<int> exit_code_;
    int restarts_ = 0;
    std::uint64_t next_call_id_ = 1;
    std::condition_variable ended_;

    // Tasks and events in the order they were queued. A stream sends events
    // by the thousand: an event is a small entry, its name and a payload of
    // ordinary size bytes in one buffer, rather than a task and strings of
    // its own.
    struct Queue {
        enum class Kind : std::uint8_t { Task, Event, LargeEvent };
        struct Entry {
            Kind kind;
            EventJoin join;  // kept for the page log; the runner never joins
            std::uint32_t name_size;
            std::uint32_t payload_size;  // in `bytes` (Event only)
        };
        std::vector<Entry> entries;
        std::vector<std::function<void()>> tasks;  // one per Task, in order
        std::vector<std::string> large_payloads;   // one per LargeEvent, kept whole
        std::string bytes;                         // each event's name, then its payload
        bool empty() const { return entries.empty(); }
        void swap(Queue& other) noexcept;
    };
    void run_loop(std::stop_token stop);
    void tell_seen();
    void pause_for_stream(std::stop_token& stop);

    std::mutex queue_mutex_;  // guards queue_
    std::condition_variable queue_cv_;
    Queue queue_;
    std::thread::id loop_id_;
    std::jthread loop_;
};

}  // namespace velnara::host
