#pragma once
// The failure value of the desktop facilities beneath the capture layer and
// the host: opening the X11 desktop, the global shortcut's grabs, the tray,
// the one running copy and the restart. A sentence for the log; callers map
// it to their own failures.

#include <string>

namespace velnara::platform::x11 {

struct DesktopError {
    std::string message;
    friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

}  // namespace velnara::platform::x11
