/*
 * Plays a desktop in memory: windows, tray, shortcuts and links are plain records that callers set
 * up and read back, while a thread of its own acts as the main loop. Tasks and events enter one
 * queue, and run_loop takes them out in order, running tasks and handing events to deliver_impl.
 * queue_mutex_ guards the queue and mutex_ the records. Handlers and observers are copied under
 * mutex_ and called without it, so they can call back into the host. A failure set with fail
 * surfaces in the operation of that name.
 */
#include "host/headless/headless_host.hpp"

#include <chrono>

namespace velnara::host {

// Windows and monitors are filled in before the thread starts, so the first task on the loop
// already finds them.
HeadlessHost::HeadlessHost(PageLog page_log) : keep_log_(page_log) {
    // The two windows of the application exist from the start, hidden.
    windows_.emplace(std::string(toolbar_label),
                     WindowState{.position = {0, 0}, .size = toolbar_window.size});
    windows_.emplace(std::string(chat_label),
                     WindowState{.position = {100, 100}, .size = chat_window.size});
    monitors_.push_back(Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
    loop_ = std::jthread([this](std::stop_token stop) { run_loop(stop); });
    // Waits until the loop has stored its id. on_main_thread_impl reads loop_id_ without a lock,
    // which works because the id no longer changes once the constructor has returned.
    std::unique_lock lock(queue_mutex_);
    queue_cv_.wait(lock, [&] { return loop_id_ != std::thread::id{}; });
}

namespace {

// Payloads up to this size are copied into the queue's buffer; larger ones
// (a whole answer) move in as they are.
constexpr std::size_t queued_payload_copy_limit = 4096;
// What the loop keeps of its buffers between bursts.
constexpr std::size_t kept_queue_bytes = std::size_t{1} << 20;
constexpr std::size_t kept_queue_entries = 65536;
// How long the loop lets the events of a stream gather before it takes them.
constexpr auto stream_pause = std::chrono::microseconds(50);
// Events delivered before the observer is told, at most.
constexpr std::size_t max_unseen_deliveries = 256;

}  // namespace

// Exchanges buffers instead of copying them, which keeps the time under the lock short. The four
// members must move together: sizes in entries say how to cut up bytes, and tasks and
// large_payloads are matched to their entries by order alone.
void HeadlessHost::Queue::swap(Queue& other) noexcept {
    entries.swap(other.entries);
    tasks.swap(other.tasks);
    large_payloads.swap(other.large_payloads);
    bytes.swap(other.bytes);
}

// Runs until a stop is requested and the queue is empty, so work queued before the stop, and work
// those tasks queue in turn, is still carried out.
void HeadlessHost::run_loop(std::stop_token stop) {
    {
        std::lock_guard lock(queue_mutex_);
        loop_id_ = std::this_thread::get_id();
    }
    queue_cv_.notify_all();
    // Everything queued while the last batch ran is taken at once; the
    // buffers go back and forth between the loop and the queue.
    Queue batch;
    // One message serves the small events in turn, so its name and payload strings can reuse their
    // memory.
    PageMessage event{PageMessage::Kind::Event, {}, {}, true, 0};
    bool streaming = false;  // the last batch held events
    for (;;) {
        // While events stream in, the next ones are usually microseconds
        // away: the loop lets them gather a moment and takes them together,
        // sparing the emitting thread a wake-up call and a hand-over per
        // event. Idle, or after tasks only, it waits to be woken.
        if (streaming)
            pause_for_stream(stop);
        // What was delivered is passed on before the loop waits.
        tell_seen();
        {
            std::unique_lock lock(queue_mutex_);
            // The condition is tested under the lock before sleeping, so work queued while the
            // last batch ran is seen even though its notification found nobody waiting.
            queue_cv_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
            if (queue_.empty())
                return;  // stopping, and nothing left to run
            // The queue gets the emptied buffers of the previous batch. From here the batch runs
            // without queue_mutex_, so its tasks can post and emit.
            batch.swap(queue_);
        }
        streaming = false;
        // Three cursors walk the batch. An event "tick" with payload "{}" lies in bytes as
        // "tick{}": the name is read at 0 with size 4, the payload at 4 with size 2, and the next
        // entry's text starts at 6. Tasks take nothing from bytes.
        std::size_t at = 0;
        std::size_t next_task = 0;
        std::size_t next_large = 0;
        for (const Queue::Entry& entry : batch.entries) {
            if (entry.kind == Queue::Kind::Task) {
                tell_seen();  // a task may take long: the events before it go out first
                std::function<void()>& task = batch.tasks[next_task++];
                task();
                task = nullptr;  // what it holds goes now, before later tasks run
                continue;
            }
            // The count rises before its event is delivered: starting from zero, the 256th event
            // first triggers the call for the 255 before it and is then delivered itself.
            streaming = true;
            // A long burst is passed on in parts, so none waits for its end.
            if (++delivered_unseen_ >= max_unseen_deliveries)
                tell_seen();
            event.name.assign(batch.bytes, at, entry.name_size);
            at += entry.name_size;
            if (entry.kind == Queue::Kind::LargeEvent) {
                // Only the name of a large event lies in bytes, so the cursor does not move for
                // the payload, which comes from its own list. A separate message lets that payload
                // be moved in and freed afterwards, rather than leaving its memory with the reused
                // one.
                PageMessage large{PageMessage::Kind::Event,
                                  event.name,
                                  std::move(batch.large_payloads[next_large++]),
                                  true,
                                  0,
                                  entry.join};
                deliver_impl(large);
                continue;
            }
            event.payload.assign(batch.bytes, at, entry.payload_size);
            event.join = entry.join;
            at += entry.payload_size;
            deliver_impl(event);
        }
        // Clearing keeps the capacity, which the next swap hands to the queue. All four are
        // cleared, or old entries would run again and the cursors would no longer match.
        batch.entries.clear();
        batch.tasks.clear();
        batch.large_payloads.clear();
        batch.bytes.clear();
        // clear does not give memory back, so after an unusually large burst the buffer is
        // replaced by a fresh one.
        if (batch.entries.capacity() > kept_queue_entries)
            batch.entries = std::vector<Queue::Entry>();
        if (batch.bytes.capacity() > kept_queue_bytes)
            batch.bytes = std::string();
    }
}

// Release handlers are joined first, while the loop still runs, because they may post to it or
// wait for it. Then the loop is stopped, and join returns once it has emptied the queue.
HeadlessHost::~HeadlessHost() {
    join_shortcut_threads();
    {
        // Under the queue's lock, or the loop could test the stop flag just
        // before it is set and then sleep through the notification.
        std::lock_guard lock(queue_mutex_);
        loop_.request_stop();
    }
    queue_cv_.notify_all();
    loop_.join();
}

void HeadlessHost::set_shortcut_identity(ShortcutIdentity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

// Tasks share the entry list with events, so both run in the order they were queued. The two sizes
// are zero because a task has no text in bytes.
void HeadlessHost::post_impl(std::function<void()> task) {
    bool was_empty = false;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = queue_.empty();
        queue_.entries.push_back({Queue::Kind::Task, EventJoin::Never, 0, 0});
        queue_.tasks.push_back(std::move(task));
    }
    // A loop with tasks in hand looks at the queue again before it sleeps:
    // only the first task of a burst needs to wake it.
    if (was_empty)
        queue_cv_.notify_all();
}

// The payload goes one of two ways by size: 4096 bytes are still copied into bytes behind the
// name, 4097 are moved into large_payloads. The entry and its data are added under one lock, so
// the loop never takes one without the other.
void HeadlessHost::queue_event_impl(std::string_view event, std::string payload_json,
                                    EventJoin join) {
    const bool large = payload_json.size() > queued_payload_copy_limit;
    bool was_empty = false;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = queue_.empty();
        queue_.bytes.append(event);
        if (large) {
            queue_.entries.push_back(
                {Queue::Kind::LargeEvent, join, static_cast<std::uint32_t>(event.size()), 0});
            queue_.large_payloads.push_back(std::move(payload_json));
        } else {
            queue_.entries.push_back({Queue::Kind::Event, join,
                                      static_cast<std::uint32_t>(event.size()),
                                      static_cast<std::uint32_t>(payload_json.size())});
            queue_.bytes.append(payload_json);
        }
    }
    // As in post_impl, a queue that already held something has a wake-up on its way or a loop that
    // will look again.
    if (was_empty)
        queue_cv_.notify_all();
}

bool HeadlessHost::on_main_thread_impl() const {
    return std::this_thread::get_id() == loop_id_;
}

// Records the code and wakes wait_for_end; the loop and the process go on, and a later call
// replaces the code.
void HeadlessHost::exit_impl(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    ended_.notify_all();
}

void HeadlessHost::restart_impl() {
    std::lock_guard lock(mutex_);
    ++restarts_;
    ended_.notify_all();
}

// Returns at once when an exit or restart was already requested, since the condition looks at the
// stored results and not at the notification.
void HeadlessHost::wait_for_end() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return exit_code_.has_value() || restarts_ > 0; });
}

// Looks up a failure set with fail and uses it up unless it was set to last: after fail("emit",
// "x", false) one emit fails and the next succeeds. The caller must hold mutex_.
std::optional<HostError> HeadlessHost::take_failure(std::string_view operation) {
    auto it = failures_.find(operation);
    if (it == failures_.end())
        return std::nullopt;
    HostError e{it->second.first};
    if (!it->second.second)
        failures_.erase(it);
    return e;
}

// Common start of the window operations. A set failure comes before the lookup, so it is reported,
// and used up, even for a label that does not exist. The caller must hold mutex_ for as long as it
// uses the pointer, because close_window may erase the entry.
HostResult<WindowState*> HeadlessHost::find_window(std::string_view label,
                                                   std::string_view operation) {
    if (auto e = take_failure(operation))
        return std::unexpected(*e);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return std::unexpected(HostError{"window not found: " + std::string(label)});
    return &it->second;
}

bool HeadlessHost::window_exists_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

HostResult<void> HeadlessHost::show_window_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "show_window");
    if (!w)
        return std::unexpected(w.error());
    (*w)->visible = true;
    return {};
}

// Shows the window as show_window does but counts the call, so that a caller can tell the two
// apart; neither changes the focus.
HostResult<void> HeadlessHost::show_window_inactive_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "show_window_inactive");
    if (!w)
        return std::unexpected(w.error());
    (*w)->visible = true;
    ++(*w)->inactive_shows;
    return {};
}

HostResult<void> HeadlessHost::hide_window_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "hide_window");
    if (!w)
        return std::unexpected(w.error());
    (*w)->visible = false;
    (*w)->focused = false;
    return {};
}

HostResult<void> HeadlessHost::focus_window_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "focus_window");
    if (!w)
        return std::unexpected(w.error());
    // Focus is taken from every window first, so that afterwards only this one has it. Whether the
    // window is visible plays no part.
    for (auto& [name, state] : windows_)
        state.focused = false;
    (*w)->focused = true;
    return {};
}

HostResult<void> HeadlessHost::set_window_position_impl(std::string_view label, Point position) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "set_window_position");
    if (!w)
        return std::unexpected(w.error());
    (*w)->position = position;
    return {};
}

HostResult<Point> HeadlessHost::window_position_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "window_position");
    if (!w)
        return std::unexpected(w.error());
    return (*w)->position;
}

HostResult<Size> HeadlessHost::window_size_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "window_size");
    if (!w)
        return std::unexpected(w.error());
    return (*w)->size;
}

HostResult<void> HeadlessHost::set_always_on_top_impl(std::string_view label, bool on_top) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "set_always_on_top");
    if (!w)
        return std::unexpected(w.error());
    (*w)->always_on_top = on_top;
    return {};
}

HostResult<void> HeadlessHost::toggle_maximize_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "toggle_maximize");
    if (!w)
        return std::unexpected(w.error());
    (*w)->maximized = !(*w)->maximized;
    return {};
}

// Only the request is counted; the position stays as it was.
HostResult<void> HeadlessHost::start_dragging_impl(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto w = find_window(label, "start_dragging");
    if (!w)
        return std::unexpected(w.error());
    ++(*w)->drag_requests;
    return {};
}

HostResult<Point> HeadlessHost::cursor_position_impl() {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("cursor_position"))
        return std::unexpected(*e);
    return cursor_;
}

// The first monitor in list order wins where bounds overlap. A point outside all of them is a
// success with an empty optional, to be told apart from a set failure, which is an error.
HostResult<std::optional<Monitor>> HeadlessHost::monitor_at_impl(Point point) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("monitor_at"))
        return std::unexpected(*e);
    for (const Monitor& m : monitors_) {
        if (m.bounds.contains(point))
            return std::optional<Monitor>(m);
    }
    return std::optional<Monitor>{};
}

HostResult<void> HeadlessHost::emit_impl(std::string_view) {
    // Each event of a stream passes here: without a failure set up it takes
    // no lock the loop may hold.
    if (!may_fail_.load(std::memory_order_acquire))
        return {};
    // The flag only says that a failure was set at some time; the lookup under the lock decides
    // whether one still applies to emit.
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("emit"))
        return std::unexpected(*e);
    return {};
}

// Marks that something was delivered, for tell_seen, then logs the message and passes it on. The
// log entry is made before the observer runs, so an observer that reads the log finds the message
// there.
void HeadlessHost::deliver_impl(const PageMessage& message) {
    delivered_ = true;
    std::function<void(const PageMessage&)> observer;
    {
        std::lock_guard lock(mutex_);
        if (keep_log_ == PageLog::Kept)
            log_.push_back(message);
        // A copy, so that the observer runs without mutex_ and a replacement set meanwhile does
        // not disturb the call under way.
        observer = observer_;
    }
    if (observer)
        observer(message);
}

// A second call replaces the items and both handlers of the first. A set failure leaves the tray
// as it was.
HostResult<void> HeadlessHost::create_tray_impl(std::vector<TrayItem> items,
                                                std::function<void(std::string_view)> on_item,
                                                std::function<void()> on_icon_activate) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("create_tray"))
        return std::unexpected(*e);
    tray_ = std::move(items);
    on_tray_item_ = std::move(on_item);
    on_tray_icon_ = std::move(on_icon_activate);
    tray_created_ = true;
    return {};
}

HostResult<void> HeadlessHost::set_tray_item_label_impl(std::string_view id, std::string label) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("set_tray_item_label"))
        return std::unexpected(*e);
    for (TrayItem& item : tray_) {
        if (item.id == id) {
            item.label = std::move(label);
            return {};
        }
    }
    return std::unexpected(HostError{"tray item not found: " + std::string(id)});
}

// Maps a shortcut's text to the key it is stored under, so that different spellings with one
// identity count as the same shortcut. Without an identity function the text is its own key; an
// empty result means the text is invalid. The caller must hold mutex_, which stays held while
// identity_ runs.
std::optional<std::string> HeadlessHost::identity_of(std::string_view text) const {
    if (identity_)
        return identity_(text);
    return std::string(text);
}

HostResult<void> HeadlessHost::register_shortcut_impl(std::string_view text,
                                                      ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("register_shortcut"))
        return std::unexpected(*e);
    auto id = identity_of(text);
    if (!id)
        return std::unexpected(HostError{"invalid shortcut: " + std::string(text)});
    // Refused both when the shortcut is marked as taken elsewhere and when it is registered here.
    // The text is stored beside the key so that registered_shortcuts can return the spelling that
    // was given.
    if (taken_.contains(*id) || shortcuts_.contains(*id)) {
        return std::unexpected(HostError{"shortcut is already registered: " + std::string(text)});
    }
    shortcuts_.emplace(*id, Registration{std::string(text), std::move(handler), false});
    return {};
}

HostResult<void> HeadlessHost::unregister_shortcut_impl(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("unregister_shortcut"))
        return std::unexpected(*e);
    auto id = identity_of(text);
    if (!id || shortcuts_.erase(*id) == 0) {
        return std::unexpected(HostError{"shortcut is not registered: " + std::string(text)});
    }
    return {};
}

// The address is only noted down for opened_links; nothing is opened.
HostResult<void> HeadlessHost::open_link_impl(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (auto e = take_failure("open_link"))
        return std::unexpected(*e);
    links_.emplace_back(url);
    return {};
}

void HeadlessHost::set_native_theme_impl(NativeTheme theme) {
    std::lock_guard lock(mutex_);
    native_theme_ = theme;
}

NativeTheme HeadlessHost::native_theme() const {
    std::lock_guard lock(mutex_);
    return native_theme_;
}

// Turns a call that answers through a callback into a future. The number is drawn under mutex_, so
// calls from several threads get different ones, and the lock is released before serve_call runs.
PendingCall HeadlessHost::dispatch(std::string name,
                                   std::variant<json::Value, BytesPayload> arguments,
                                   std::string label) {
    // Shared because std::function needs a callable that can be copied, and a promise can only be
    // moved. The reply must come once: a second set_value would throw.
    auto promise = std::make_shared<std::promise<CallResult>>();
    std::future<CallResult> result = promise->get_future();
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_call_id_++;
    }
    serve_call(id, std::move(name), std::move(arguments), std::move(label),
               [promise](const PageMessage& reply) {
                   promise->set_value(CallResult{reply.ok, reply.payload});
               });
    return PendingCall{id, std::move(result)};
}

std::future<CallResult> HeadlessHost::call(std::string name, json::Value arguments,
                                           std::string label) {
    return start_call(std::move(name), std::move(arguments), std::move(label)).result;
}

// Arguments are canonicalized before they are handed on; call gets the same treatment by going
// through here, while call_with_bytes passes its bytes on unchanged.
PendingCall HeadlessHost::start_call(std::string name, json::Value arguments, std::string label) {
    arguments.canonicalize();
    return dispatch(std::move(name), std::move(arguments), std::move(label));
}

std::future<CallResult> HeadlessHost::call_with_bytes(std::string name, std::string bytes,
                                                      std::string label) {
    return dispatch(std::move(name), BytesPayload{std::move(bytes)}, std::move(label)).result;
}

// Runs f on the loop and returns when it is done. Already on the loop it calls f directly, since
// waiting there for a queued task would never end. The caller must not hold a lock that f or
// earlier queued work needs.
void HeadlessHost::run_on_loop(std::function<void()> f) {
    if (on_main_thread()) {
        f();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this frame waits below until the task has run.
    post([&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

// An empty task lines up behind everything queued so far, so its end means that the earlier work
// has run and the observer was told of earlier events. Work queued later is not waited for, and on
// the loop itself this returns at once.
void HeadlessHost::wait_idle() {
    run_on_loop([] {});
}

// An existing window with the same label is overwritten.
void HeadlessHost::add_window(std::string label, WindowState state) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = state;
}

void HeadlessHost::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end())
        windows_.erase(it);
}

// Returns a copy, which later changes to the window do not reach.
std::optional<WindowState> HeadlessHost::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return std::nullopt;
    return it->second;
}

void HeadlessHost::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void HeadlessHost::set_cursor(Point p) {
    std::lock_guard lock(mutex_);
    cursor_ = p;
}

// The name is the one the operation looks up, such as "show_window" or "emit". A new failure
// replaces an earlier one for the same operation. The flag is raised after the entry is stored, so
// that emit_impl leaves its lock-free path.
void HeadlessHost::fail(std::string operation, std::string message, bool always) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = {std::move(message), always};
    may_fail_.store(true, std::memory_order_release);
}

void HeadlessHost::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Calls the handler on the loop and returns after it has finished. The id is passed on without a
// look at the tray's items; before create_tray there is no handler and nothing happens.
void HeadlessHost::click_tray_item(std::string_view id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = on_tray_item_;
    }
    if (!handler)
        return;
    run_on_loop([&] { handler(id); });
}

void HeadlessHost::activate_tray_icon() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = on_tray_icon_;
    }
    if (handler)
        run_on_loop(handler);
}

std::vector<TrayItem> HeadlessHost::tray_items() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

bool HeadlessHost::tray_created() const {
    std::lock_guard lock(mutex_);
    return tray_created_;
}

// Makes later registrations of this shortcut fail as if another program held it. One already
// registered here stays, and an invalid text is ignored.
void HeadlessHost::take_shortcut_elsewhere(std::string text) {
    std::lock_guard lock(mutex_);
    if (auto id = identity_of(text))
        taken_.insert(*id);
}

std::vector<std::string> HeadlessHost::registered_shortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, r] : shortcuts_)
        out.push_back(r.text);
    return out;
}

// Each call runs the handler again, as a key's auto-repeat would, and waits for it on the loop.
// Unknown or invalid shortcuts are ignored.
void HeadlessHost::press_shortcut(std::string_view text) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto id = identity_of(text);
        if (!id)
            return;
        auto it = shortcuts_.find(*id);
        if (it == shortcuts_.end())
            return;
        it->second.down = true;
        handler = it->second.handler;
    }
    run_on_loop([&] { handler(ShortcutState::Pressed); });
}

// Reports the release on a thread of its own, not on the loop, and does not wait for it. Press,
// press, release, release gives two Pressed calls and one Released, because the first release
// clears down.
void HeadlessHost::release_shortcut(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto id = identity_of(text);
    if (!id)
        return;
    auto it = shortcuts_.find(*id);
    // One release per press episode, however many auto-repeated presses came before it.
    if (it == shortcuts_.end() || !it->second.down)
        return;
    it->second.down = false;
    // The thread holds its own copy of the handler, so unregistering the shortcut meanwhile does
    // not affect it. It stays in the list until join_shortcut_threads collects it.
    release_threads_.emplace_back(
        [handler = it->second.handler] { handler(ShortcutState::Released); });
}

// The list is moved out under the lock and joined without it, because a handler that calls back
// into the host needs mutex_ to finish.
void HeadlessHost::join_shortcut_threads() {
    std::list<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(release_threads_);
    }
    threads.clear();  // joins
}

std::vector<PageMessage> HeadlessHost::page_log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Replies are left out. The result is empty when the host was made without keeping its log.
std::vector<PageMessage> HeadlessHost::events() const {
    std::lock_guard lock(mutex_);
    std::vector<PageMessage> out;
    for (const PageMessage& m : log_) {
        if (m.kind == PageMessage::Kind::Event)
            out.push_back(m);
    }
    return out;
}

// Both are replaced together, yet a call already under way finishes with the copy it took.
void HeadlessHost::set_page_observer(std::function<void(const PageMessage&)> observer,
                                     std::function<void()> seen) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    seen_ = std::move(seen);
}

// Once a stop is requested the rest of the queue is run without pauses.
void HeadlessHost::pause_for_stream(std::stop_token& stop) {
    if (!stop.stop_requested())
        std::this_thread::sleep_for(stream_pause);
}

// Folds many deliveries into one call of seen and makes none when nothing was delivered since the
// last. The mark is cleared before the call, so a delivery made during it counts towards the next
// one.
void HeadlessHost::tell_seen() {
    delivered_unseen_ = 0;
    if (!delivered_)
        return;
    delivered_ = false;
    std::function<void()> seen;
    {
        std::lock_guard lock(mutex_);
        seen = seen_;
    }
    if (seen)
        seen();
}

std::vector<std::string> HeadlessHost::opened_links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

std::optional<int> HeadlessHost::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

int HeadlessHost::restart_requests() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

}  // namespace velnara::host
