/*
 * Events posted by a test are queued separately for each installed hook, and a queue is emptied
 * only when the thread that installed the hook calls get_message, which runs the procedure and
 * records its result. One mutex guards the shared state, and one condition variable serves every
 * wait: for an installation, for idleness, for a held installation's release and for a message.
 * Since those waiters look for different things, changes that can satisfy them wake all of them.
 * Hook procedures and the input listener run with the mutex released, so they may call back in.
 */
#include "capture/desktop/sim/sim_mouse_hook.hpp"

#include <utility>

namespace velnara::desktop::sim {

SimMouseHook::SimMouseHook(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

SimMouseHook::~SimMouseHook() = default;

// ---- the mouse ----

std::uint32_t SimMouseHook::stamp() {
    // Narrowing to 32 bits gives the wrap: 4294967301 ms is stamped as 5.
    const auto since = clock_->steady_now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void SimMouseHook::post(MouseMessage message, Point point, std::optional<std::uint32_t> time) {
    // Tests whether a time was given, not its value, so an explicit 0 is kept.
    const std::uint32_t t = time ? *time : stamp();
    post_raw(0, message, MouseHookEvent{point, t});
}

void SimMouseHook::post_raw(std::int32_t code, MouseMessage message,
                            std::optional<MouseHookEvent> event) {
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(mutex_);
        // Moves, negative codes and calls without an event are still delivered below, but do not
        // count as activity. Counting and queueing share one lock, so a procedure that handles the
        // event finds it already counted.
        if (code >= 0 && event && message != MouseMessage::MouseMove)
            listener = count_activity_locked();
        deliver_locked(Delivery{code, static_cast<std::uint32_t>(message), event});
    }
    changed_.notify_all();
    if (listener)
        (*listener)();
}

void SimMouseHook::drag(Point from, Point to) {
    press(from);
    move_to(to);
    release(to);
}

void SimMouseHook::double_click(Point point) {
    press(point);
    release(point);
    press(point);
    release(point);
}

void SimMouseHook::key_down() {
    count_activity();
}

void SimMouseHook::key_up() {
    count_activity();
}

void SimMouseHook::foreground_changed() {
    count_activity();
}

void SimMouseHook::count_primary_selection() {
    std::lock_guard lock(mutex_);
    // A repeated call keeps the count reached so far.
    if (!primary_changes_)
        primary_changes_ = 0;
}

void SimMouseHook::primary_changed() {
    std::lock_guard lock(mutex_);
    // The first announcement also starts the counting: none becomes 1. Unlike input activity, this
    // moves even while no hook is installed.
    primary_changes_ = primary_changes_.value_or(0) + 1;
}

std::optional<std::uint64_t> SimMouseHook::primary_selection_changes() {
    std::lock_guard lock(mutex_);
    if (hooks_.empty())
        return std::nullopt;
    return primary_changes_;
}

void SimMouseHook::count_activity() {
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(mutex_);
        listener = count_activity_locked();
    }
    if (listener)
        (*listener)();
}

// Nothing is counted while no hook is installed, as on the desktop. (The
// listener is called here on the poster's thread, not the hook's: the
// monitor does not mind which.)
std::shared_ptr<const std::function<void()>> SimMouseHook::count_activity_locked() {
    if (hooks_.empty())
        return nullptr;
    ++activity_.count;
    activity_.last = clock_->steady_now();
    // The shared pointer keeps the listener alive for the caller if set_input_listener replaces it
    // once the lock is released.
    return input_listener_;
}

void SimMouseHook::deliver_locked(const Delivery& delivery) {
    // With no hook installed the event is dropped; a hook installed later never sees it.
    for (auto& [handle, hook] : hooks_)
        hook.pending.push_back(delivery);
}

bool SimMouseHook::wait_installed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !hooks_.empty(); });
}

bool SimMouseHook::idle_locked() const {
    // An event leaves its queue before its procedure runs, so empty queues alone would report idle
    // while a procedure is still working.
    if (in_procedure_ > 0)
        return false;
    for (const auto& [handle, hook] : hooks_) {
        if (!hook.pending.empty())
            return false;
    }
    return true;
}

bool SimMouseHook::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return idle_locked(); });
}

// ---- failures ----

void SimMouseHook::fail_module_handle(Win32Error code) {
    std::lock_guard lock(mutex_);
    module_failure_ = code;
}

void SimMouseHook::fail_install(Win32Error code) {
    std::lock_guard lock(mutex_);
    install_failure_ = code;
}

void SimMouseHook::hold_install(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    install_hold_ = duration;
}

void SimMouseHook::release_held_installs() {
    {
        std::lock_guard lock(mutex_);
        // Clearing the duration lets later installations through; the new generation wakes those
        // already waiting, which compare it with the one they saw on entry.
        install_hold_ = std::chrono::milliseconds{0};
        ++release_generation_;
    }
    changed_.notify_all();
}

void SimMouseHook::fail_message_loop() {
    {
        std::lock_guard lock(mutex_);
        message_loop_fails_ = true;
    }
    changed_.notify_all();
}

void SimMouseHook::set_next_hook_result(std::intptr_t result) {
    std::lock_guard lock(mutex_);
    next_hook_result_ = result;
}

// ---- observing ----

std::size_t SimMouseHook::installed_hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_.size();
}

std::size_t SimMouseHook::install_count() const {
    std::lock_guard lock(mutex_);
    return install_count_;
}

std::vector<std::intptr_t> SimMouseHook::hook_results() const {
    std::lock_guard lock(mutex_);
    return hook_results_;
}

std::size_t SimMouseHook::next_hook_calls() const {
    std::lock_guard lock(mutex_);
    return next_hook_calls_;
}

// ---- MouseHook ----

ThreadId SimMouseHook::thread_id_locked() {
    // The first thread to ask gets 0x1000, the next 0x1001; asking again returns the same number.
    auto [it, added] = thread_ids_.try_emplace(std::this_thread::get_id(), next_thread_id_);
    if (added)
        ++next_thread_id_;
    return it->second;
}

Win32Result<ModuleHandle> SimMouseHook::get_module_handle() {
    std::lock_guard lock(mutex_);
    if (module_failure_)
        return std::unexpected(*module_failure_);
    return ModuleHandle{0x40'0000};
}

Win32Result<HookHandle> SimMouseHook::set_windows_hook_ex_mouse_ll(LowLevelMouseProc proc,
                                                                   ModuleHandle) {
    std::unique_lock lock(mutex_);
    if (install_hold_.count() > 0) {
        const std::uint64_t generation = release_generation_;
        // The wait gives up the lock, so other calls proceed meanwhile. The failure is checked
        // afterwards, so one set during the hold still applies.
        changed_.wait_for(lock, install_hold_, [&] { return release_generation_ != generation; });
    }
    if (install_failure_)
        return std::unexpected(*install_failure_);
    if (!proc)
        return std::unexpected(win32_error::invalid_parameter);
    const HookHandle handle = next_hook_++;
    const ThreadId self = thread_id_locked();
    // A quit left over from an earlier thread that had the same id is not for this one.
    quit_posted_.erase(self);
    // The hook must be in the map before the activity is counted, or a first installation would
    // count nothing. The listener is not called for it.
    hooks_.emplace(handle, Hook{self, std::make_shared<LowLevelMouseProc>(std::move(proc)), {}});
    ++install_count_;
    (void)count_activity_locked();
    lock.unlock();
    changed_.notify_all();
    return handle;
}

Win32Result<void> SimMouseHook::unhook_windows_hook_ex(HookHandle hook) {
    {
        std::lock_guard lock(mutex_);
        // Erasing the hook also discards its undelivered events, which can make the mouse idle.
        if (hooks_.erase(hook) == 0)
            return std::unexpected(win32_error::invalid_handle);
        // Counted even when it was the last hook: a hook installed later must
        // not find the count it had before the gap.
        ++activity_.count;
    }
    changed_.notify_all();
    return {};
}

// Handles at most one event per call and returns 1, 0 for a quit or -1 for failure. Failure and
// quit come before queued events. A thread with hooks 0x7000 and 0x7001 and two events in each
// queue runs both for 0x7000 first.
std::int32_t SimMouseHook::get_message() {
    std::unique_lock lock(mutex_);
    const ThreadId self = thread_id_locked();
    for (;;) {
        if (message_loop_fails_)
            return -1;
        if (quit_posted_.erase(self) > 0)
            return 0;
        for (auto& [handle, hook] : hooks_) {
            if (hook.thread != self || hook.pending.empty())
                continue;
            const Delivery delivery = std::move(hook.pending.front());
            hook.pending.pop_front();
            // Unhooking during the call destroys the map entry, so the procedure and the delivery
            // are held locally, and the loop is left without touching the iterator again.
            const std::shared_ptr<LowLevelMouseProc> proc = hook.proc;
            ++in_procedure_;
            // The procedure runs without the lock: it calls back into call_next_hook_ex.
            lock.unlock();
            const MouseHookEvent* event = delivery.event ? &*delivery.event : nullptr;
            const std::intptr_t result = (*proc)(delivery.code, delivery.message, event);
            lock.lock();
            --in_procedure_;
            // Recorded under the same lock as the decrement, so whoever sees the mouse idle also
            // finds this result.
            hook_results_.push_back(result);
            lock.unlock();
            changed_.notify_all();
            return 1;
        }
        // Any wake-up, even a spurious one, just repeats the checks above.
        changed_.wait(lock);
    }
}

std::intptr_t SimMouseHook::call_next_hook_ex(std::int32_t, std::uint32_t, const MouseHookEvent*) {
    std::lock_guard lock(mutex_);
    ++next_hook_calls_;
    return next_hook_result_;
}

ThreadId SimMouseHook::get_current_thread_id() {
    std::lock_guard lock(mutex_);
    return thread_id_locked();
}

Win32Result<void> SimMouseHook::post_quit(ThreadId thread) {
    {
        std::lock_guard lock(mutex_);
        // A quit posted before the thread waits stays here until its get_message takes it, unless
        // the thread installs a hook first. Posting twice before then counts once.
        quit_posted_.insert(thread);
    }
    changed_.notify_all();
    return {};
}

void SimMouseHook::set_input_listener(std::function<void()> listener) {
    // An empty function becomes a null pointer, so callers need only test the pointer.
    auto shared =
        listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(mutex_);
    input_listener_ = std::move(shared);
}

std::optional<InputActivity> SimMouseHook::input_activity() {
    std::lock_guard lock(mutex_);
    if (hooks_.empty())
        return std::nullopt;
    // The count survives periods without hooks and continues from there.
    return activity_;
}

}  // namespace velnara::desktop::sim
