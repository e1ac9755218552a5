#pragma once
// One running copy per desktop session. A second copy would find the first
// one's shortcut taken, register a fallback and write it into the user's
// settings, and add a second tray icon; so the program asks first, before it
// touches any file, and a second start ends at once.
//
// The guard is a unique name on the session bus, requested without queueing.
// The copy that holds the name also serves a small activation method there,
// through which a second start asks it to show its chat window. Where there
// is no session bus, an advisory lock on a file in $XDG_RUNTIME_DIR stands
// in (no activation then); with neither, every copy counts as the first.
//
// Call acquire() on the main thread, with the main context as the thread's
// default, before GTK starts: the activation requests are served on that
// context once the main loop runs.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/gtk/desktop/desktop_types.hpp"

namespace velnara::host::gtk {

enum class InstanceRole { First, Second };
enum class InstanceGuard { Bus, Lock, None };

struct InstanceOptions {
    std::string bus_name = "com.velnara.desktop";
    std::string object_path = "/com/velnara/desktop";
    // The lock's directory where there is no session bus; empty:
    // $XDG_RUNTIME_DIR when it is absolute, else no lock.
    std::string lock_directory;
};

class SingleInstance {
  public:
    static SingleInstance acquire(InstanceOptions options = {});

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    InstanceRole role() const;
    InstanceGuard guard() const;

    // The first copy: what a second start's request runs, on the main loop.
    // Requests that come before this is set are answered and dropped.
    void set_on_activate(std::function<void()> on_activate);

    // A second copy: asks the first to show its chat window. Fails without a
    // bus, or when the first does not answer.
    [[nodiscard]] std::expected<void, DesktopError> activate_first() const;

    // Gives up the name or the lock, so a copy started now is the first.
    // Safe to call more than once; the destructor calls it.
    void release();

    struct Impl;

  private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnara::host::gtk
