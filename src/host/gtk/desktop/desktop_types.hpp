#pragma once
// What the desktop facilities (global shortcut, tray, one running copy,
// restart) share: their failure value and the way they reach the main loop.
// They know nothing of the Host interface; the GTK host owns them and maps
// their failures to its own.

#include <functional>
#include <string>

namespace velnara::host::gtk {

struct DesktopError {
    std::string message;
    friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

// Runs a task on the main loop after everything posted before it. Must be
// safe to call from any thread.
using Post = std::function<void(std::function<void()> task)>;

}  // namespace velnara::host::gtk
