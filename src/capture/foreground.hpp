#pragma once
// The application a capture starts from: the foreground window and its
// process, shared by the UI Automation worker and the IAccessible2 helper.

#include <expected>

#include "capture/desktop/windows.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

struct ForegroundApplication {
    desktop::WindowHandle window = 0;
    desktop::ProcessId process_id = 0;
};

// The foreground window and its process, or noFocusedElement / accessDenied.
[[nodiscard]] std::expected<ForegroundApplication, domain::SelectionUnavailable>
foreground_application(desktop::Windows& windows);

}  // namespace velnara::capture
