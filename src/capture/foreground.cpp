#include "capture/foreground.hpp"

#include "capture/capture_failures.hpp"

namespace velnara::capture {

std::expected<ForegroundApplication, domain::SelectionUnavailable> foreground_application(
    desktop::Windows& windows) {
    const desktop::WindowHandle window = windows.get_foreground_window();
    if (window == 0)
        return std::unexpected(no_foreground_application_failure());
    const desktop::WindowThreadProcess owner = windows.get_window_thread_process_id(window);
    if (owner.thread_id == 0 || owner.process_id == 0)
        return std::unexpected(access_denied_failure());
    return ForegroundApplication{window, owner.process_id};
}

}  // namespace velnara::capture
