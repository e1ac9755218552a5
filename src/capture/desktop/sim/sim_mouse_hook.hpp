#pragma once
// The simulated desktop's mouse: low-level mouse hooks installed on it and an
// event source a test or demo drives. Each event goes to every installed
// hook, whose procedure runs on the thread that installed it, inside that
// thread's get_message, as the desktop does it.
//
// While a hook is installed it counts the input activity as the desktop
// would: every button event posted, keys pressed and released and changes of
// the foreground window the test announces (a test that moves the foreground
// on SimDesktop says so here too, as the window manager would).
//
// Installation can be made to fail (the module handle or the hook itself,
// with a chosen code) or to be held for a while in real time, and the
// message loop can be made to fail.
//
// It sits beside SimDesktop rather than inside it: give it to the capture
// layer through the mouse_hook member of the platform, e.g.
//
//     desktop::Desktop platform = desktop->desktop();
//     auto mouse = std::make_shared<desktop::sim::SimMouseHook>(platform.clock);
//     platform.mouse_hook = mouse;

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "capture/desktop/mouse_hook.hpp"
#include "platform/clock.hpp"

namespace velnara::desktop::sim {

class SimMouseHook final : public MouseHook {
  public:
    // Events are stamped from `clock`'s steady time in milliseconds, wrapping at 2^32.
    explicit SimMouseHook(std::shared_ptr<platform::Clock> clock);
    ~SimMouseHook() override;
    SimMouseHook(const SimMouseHook&) = delete;
    SimMouseHook& operator=(const SimMouseHook&) = delete;

    // ---- the mouse ----
    // One event as the desktop hands it to hooks (code 0, HC_ACTION).
    void post(MouseMessage message, Point point, std::optional<std::uint32_t> time = std::nullopt);
    // A call of the hook procedures as given: any code, or no event (a null lParam).
    void post_raw(std::int32_t code, MouseMessage message, std::optional<MouseHookEvent> event);
    void press(Point point) { post(MouseMessage::LeftButtonDown, point); }
    void move_to(Point point) { post(MouseMessage::MouseMove, point); }
    void release(Point point) { post(MouseMessage::LeftButtonUp, point); }
    // Press, a move to the end point, release.
    void drag(Point from, Point to);
    // Two press-release pairs at the point, the second right after the first.
    void double_click(Point point);

    // ---- the keyboard and the foreground, counted as input activity ----
    void key_down();
    void key_up();
    void foreground_changed();
    // ---- the primary selection, counted once a test announces it ----
    // From now on primary_selection_changes counts (as a desktop with a
    // primary selection does); before, it gives none.
    void count_primary_selection();
    // An application took the primary selection.
    void primary_changed();

    // Waits until a hook is installed; false when none came within `timeout`.
    bool wait_installed(std::chrono::milliseconds timeout);
    // Waits until every posted event has gone through the hook procedures of
    // the hooks that were installed; false when that did not happen in time.
    bool wait_idle(std::chrono::milliseconds timeout);

    // ---- failures ----
    void fail_module_handle(Win32Error code);
    void fail_install(Win32Error code);
    // Holds every installation for `duration` of real time before it goes ahead.
    void hold_install(std::chrono::milliseconds duration);
    // Lets held installations go ahead at once.
    void release_held_installs();
    // get_message fails (returns -1), in running loops too.
    void fail_message_loop();
    // What the rest of the hook chain returns for every event (0 by default).
    void set_next_hook_result(std::intptr_t result);

    // ---- observing ----
    std::size_t installed_hooks() const;
    // Installations that succeeded, over the life of this mouse.
    std::size_t install_count() const;
    // What the hook procedures returned, in order of the calls.
    std::vector<std::intptr_t> hook_results() const;
    std::size_t next_hook_calls() const;

    // ---- MouseHook ----
    Win32Result<ModuleHandle> get_module_handle() override;
    Win32Result<HookHandle> set_windows_hook_ex_mouse_ll(LowLevelMouseProc proc,
                                                         ModuleHandle module) override;
    Win32Result<void> unhook_windows_hook_ex(HookHandle hook) override;
    std::int32_t get_message() override;
    std::intptr_t call_next_hook_ex(std::int32_t code, std::uint32_t message,
                                    const MouseHookEvent* event) override;
    ThreadId get_current_thread_id() override;
    Win32Result<void> post_quit(ThreadId thread) override;
    std::optional<InputActivity> input_activity() override;
    void set_input_listener(std::function<void()> listener) override;
    std::optional<std::uint64_t> primary_selection_changes() override;

  private:
    struct Delivery {
        std::int32_t code = 0;
        std::uint32_t message = 0;
        std::optional<MouseHookEvent> event;
    };
    struct Hook {
        ThreadId thread = 0;
        std::shared_ptr<LowLevelMouseProc> proc;
        std::deque<Delivery> pending;
    };

    ThreadId thread_id_locked();
    void deliver_locked(const Delivery& delivery);
    bool idle_locked() const;
    std::uint32_t stamp();
    // The listener to call once the lock is released, or none.
    std::shared_ptr<const std::function<void()>> count_activity_locked();
    void count_activity();

    std::shared_ptr<platform::Clock> clock_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::map<std::thread::id, ThreadId> thread_ids_;
    ThreadId next_thread_id_ = 0x1000;
    std::map<HookHandle, Hook> hooks_;
    HookHandle next_hook_ = 0x7000;
    std::set<ThreadId> quit_posted_;
    std::size_t in_procedure_ = 0;
    std::size_t install_count_ = 0;
    std::optional<std::uint64_t> primary_changes_;  // none until counted

    std::optional<Win32Error> module_failure_;
    std::optional<Win32Error> install_failure_;
    std::chrono::milliseconds install_hold_{0};
    std::uint64_t release_generation_ = 0;
    bool message_loop_fails_ = false;
    std::intptr_t next_hook_result_ = 0;

    InputActivity activity_;
    std::shared_ptr<const std::function<void()>> input_listener_;

    std::vector<std::intptr_t> hook_results_;
    std::size_t next_hook_calls_ = 0;
};

}  // namespace velnara::desktop::sim
