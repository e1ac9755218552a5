/*
 * Presents raw XInput2 events as a Windows-style low-level mouse hook. Installing opens a
 * connection, selects the events and files the hook under a handle and under the calling thread.
 * That same thread then calls get_message in a loop, which reads the connection and runs the hook
 * procedure, until post_quit wakes it through an eventfd. The loop also counts input and primary
 * selection changes, which other threads read under a lock of their own.
 */
#include "capture/desktop/x11/x11_mouse_hook.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "capture/desktop/x11/x11_display.hpp"

namespace velnara::desktop::x11 {
namespace {

desktop::ThreadId current_thread() {
    return static_cast<desktop::ThreadId>(syscall(SYS_gettid));
}

// One installed hook: its connection, its procedure and the descriptor that
// ends its loop.
struct Installed {
    DisplayPtr display;
    int opcode = 0;
    Atom active_window = None;
    int fixes_event = -1;  // the first event of the fixes extension; -1 without it
    desktop::LowLevelMouseProc proc;
    int quit_fd = -1;
    // Hooks are held by shared pointers, so a get_message still in its loop keeps the descriptor
    // open after the hook is removed.
    ~Installed() {
        if (quit_fd >= 0)
            close(quit_fd);
    }
};

class X11MouseHook final : public desktop::MouseHook {
  public:
    // A module handle only names the code of a hook procedure on Windows.
    desktop::Win32Result<desktop::ModuleHandle> get_module_handle() override { return 1; }

    // Call it on the thread that will run get_message, since the hook is filed under the caller's
    // id. The hook enters the maps only when complete, so an early return simply drops it.
    desktop::Win32Result<desktop::HookHandle> set_windows_hook_ex_mouse_ll(
        desktop::LowLevelMouseProc proc, desktop::ModuleHandle) override {
        auto hook = std::make_shared<Installed>();
        hook->display = open_display();
        if (!hook->display)
            return std::unexpected(desktop::win32_error::access_denied);
        Display* d = hook->display.get();
        int event = 0, error = 0;
        if (!XQueryExtension(d, "XInputExtension", &hook->opcode, &event, &error)) {
            return std::unexpected(desktop::win32_error::access_denied);
        }
        // From 2.1 raw events come from the master pointer too, whatever device moved it.
        int major = 2, minor = 2;
        // A client has to announce its XInput 2 version before it makes other XInput 2 requests.
        if (XIQueryVersion(d, &major, &minor) != Success) {
            return std::unexpected(desktop::win32_error::access_denied);
        }
        // Keys are only counted: which key it was is never read.
        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawButtonPress);
        XISetMask(mask_bits, XI_RawButtonRelease);
        XISetMask(mask_bits, XI_RawMotion);
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
        // The server delivers raw events on root windows only.
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        // The window manager announces the window in front on the root window.
        hook->active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
        // Every taking of the primary selection: an application takes it
        // when text is selected in it.
        int fixes_error = 0;
        if (XFixesQueryExtension(d, &hook->fixes_event, &fixes_error)) {
            XFixesSelectSelectionInput(d, DefaultRootWindow(d), XA_PRIMARY,
                                       XFixesSetSelectionOwnerNotifyMask);
            std::lock_guard lock(activity_mutex_);
            activity_.primary_counted = true;
        } else {
            // Keeps get_message from matching event numbers of an extension that is not there.
            hook->fixes_event = -1;
        }
        // Sends the buffered selections and waits until the server has handled them, so input from
        // here on is reported.
        XSync(d, False);
        hook->proc = std::move(proc);
        // The counter stays readable until it is read, so a quit posted before get_message starts
        // to wait is not lost.
        hook->quit_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (hook->quit_fd < 0)
            return std::unexpected(desktop::win32_error::not_enough_memory);
        desktop::HookHandle handle = 0;
        {
            std::lock_guard lock(mutex_);
            // Handles start at 1, so 0 is never given out. A second hook on the same thread takes
            // over the thread's entry, and get_message then serves the newer one.
            handle = next_++;
            hooks_[handle] = hook;
            by_thread_[current_thread()] = hook;
        }
        // Called after mutex_ is released: the two locks are never held together, and the listener
        // may call back into this object.
        count_activity(+1);
        return handle;
    }

    // Post the quit before unhooking: once the thread's entry is gone, post_quit no longer finds
    // the hook and cannot wake a loop that is waiting on it.
    desktop::Win32Result<void> unhook_windows_hook_ex(desktop::HookHandle hook) override {
        {
            std::lock_guard lock(mutex_);
            auto it = hooks_.find(hook);
            if (it == hooks_.end())
                return std::unexpected(desktop::win32_error::invalid_handle);
            // Matched by pointer and not by the current thread, since another thread may do the
            // unhooking. This needs the entry in hooks_, which is therefore erased last.
            for (auto t = by_thread_.begin(); t != by_thread_.end();) {
                t = t->second == it->second ? by_thread_.erase(t) : std::next(t);
            }
            hooks_.erase(it);
        }
        count_activity(-1);
        return {};
    }

    // Returns 1 after each call of the hook procedure, 0 on a quit, and -1 when the thread has no
    // hook or the wait fails. Other events are handled inside without returning.
    std::int32_t get_message() override {
        std::shared_ptr<Installed> hook;
        {
            std::lock_guard lock(mutex_);
            auto it = by_thread_.find(current_thread());
            if (it == by_thread_.end())
                return -1;
            hook = it->second;
        }
        Display* d = hook->display.get();
        for (;;) {
            // Xlib may already have moved events from the socket into its own queue, where poll
            // cannot see them, so the queue is emptied before each wait.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == PropertyNotify && event.xproperty.atom == hook->active_window) {
                    count_activity(0);
                    continue;
                }
                if (hook->fixes_event >= 0 &&
                    event.type == hook->fixes_event + XFixesSelectionNotify) {
                    // Kept apart from count_activity: a selection change is not input, and the
                    // listener is not told of it.
                    std::lock_guard lock(activity_mutex_);
                    ++activity_.primary_changes;
                    continue;
                }
                // Extensions share the GenericEvent type, so the opcode tells whether the event is
                // XInput's.
                if (event.type != GenericEvent || event.xcookie.extension != hook->opcode)
                    continue;
                if (!XGetEventData(d, &event.xcookie))
                    continue;
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                const int type = event.xcookie.evtype;
                // Motion reaches the procedure but does not count as activity; buttons and keys
                // do.
                if (type != XI_RawMotion)
                    count_activity(0);
                // A press with detail 1 becomes LeftButtonDown. A press with detail 3, or a key,
                // leaves this empty: it has been counted, but the procedure is not called.
                std::optional<std::uint32_t> message;
                if (type == XI_RawMotion) {
                    message = static_cast<std::uint32_t>(desktop::MouseMessage::MouseMove);
                } else if ((type == XI_RawButtonPress || type == XI_RawButtonRelease) &&
                           raw->detail == 1) {
                    message = static_cast<std::uint32_t>(type == XI_RawButtonPress
                                                             ? desktop::MouseMessage::LeftButtonDown
                                                             : desktop::MouseMessage::LeftButtonUp);
                }
                // Read before XFreeEventData, which frees what raw points to.
                const auto time = static_cast<std::uint32_t>(raw->time);
                XFreeEventData(d, &event.xcookie);
                if (!message)
                    continue;
                desktop::MouseHookEvent hooked{pointer(d), time};
                (void)hook->proc(0, *message, &hooked);
                // Events still queued wait for the next call, and they are handled before a quit
                // is noticed.
                return 1;
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {hook->quit_fd, POLLIN, 0}};
            // When a signal interrupts the wait, revents are still zero and the loop simply goes
            // round again.
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return -1;
            if (fds[1].revents & POLLIN) {
                // One read takes the whole count and resets it: after three calls of post_quit it
                // reads 3, and get_message returns 0 once.
                std::uint64_t count = 0;
                (void)!read(hook->quit_fd, &count, sizeof count);
                return 0;
            }
        }
    }

    // Nothing comes after us: the events were only watched, never taken.
    std::intptr_t call_next_hook_ex(std::int32_t, std::uint32_t,
                                    const desktop::MouseHookEvent*) override {
        return 0;
    }

    desktop::ThreadId get_current_thread_id() override { return current_thread(); }

    std::optional<desktop::InputActivity> input_activity() override {
        std::lock_guard lock(activity_mutex_);
        // With no hook installed nothing is being counted, so the answer is none and not a stale
        // count.
        if (activity_.hooks == 0)
            return std::nullopt;
        return activity_.seen;
    }

    std::optional<std::uint64_t> primary_selection_changes() override {
        std::lock_guard lock(activity_mutex_);
        if (activity_.hooks == 0 || !activity_.primary_counted)
            return std::nullopt;
        return activity_.primary_changes;
    }

    void set_input_listener(std::function<void()> listener) override {
        // Shared, so that count_activity can copy the pointer under the lock and call it outside.
        // A call already under way may therefore still reach the old listener after this returns.
        // An empty function clears it.
        auto shared =
            listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
        std::lock_guard lock(activity_mutex_);
        activity_.listener = std::move(shared);
    }

    desktop::Win32Result<void> post_quit(desktop::ThreadId thread) override {
        std::lock_guard lock(mutex_);
        auto it = by_thread_.find(thread);
        if (it == by_thread_.end())
            return std::unexpected(desktop::win32_error::invalid_parameter);
        // Written under mutex_, so the hook cannot be removed and its descriptor closed in
        // between.
        const std::uint64_t one = 1;
        (void)!write(it->second->quit_fd, &one, sizeof one);
        return {};
    }

  private:
    static desktop::Point pointer(Display* d) {
        Window root = None, child = None;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask);
        return desktop::Point{root_x, root_y};
    }

    // One more event, hook installed (+1) or removed (-1); the listener
    // hears of it outside the lock.
    void count_activity(int hooks) {
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(activity_mutex_);
            // Installing and removing count as activity too: an install, one key press and a
            // removal raise the count by 3 and leave hooks where it was.
            ++activity_.seen.count;
            activity_.seen.last = std::chrono::steady_clock::now();
            activity_.hooks += hooks;
            listener = activity_.listener;
        }
        if (listener)
            (*listener)();
    }

    std::mutex mutex_;           // guards hooks_, by_thread_ and next_
    std::mutex activity_mutex_;  // guards activity_
    // One set of counts for all hooks of this object.
    struct {
        desktop::InputActivity seen;
        std::ptrdiff_t hooks = 0;
        std::uint64_t primary_changes = 0;
        bool primary_counted = false;  // a hook could watch the primary selection
        std::shared_ptr<const std::function<void()>> listener;
    } activity_;
    std::map<desktop::HookHandle, std::shared_ptr<Installed>> hooks_;
    std::map<desktop::ThreadId, std::shared_ptr<Installed>> by_thread_;
    desktop::HookHandle next_ = 1;
};

}  // namespace

// Connects to nothing yet: a server without XInput shows only when a hook is installed, which then
// fails as access denied.
std::shared_ptr<desktop::MouseHook> make_x11_mouse_hook() {
    return std::make_shared<X11MouseHook>();
}

}  // namespace velnara::desktop::x11
