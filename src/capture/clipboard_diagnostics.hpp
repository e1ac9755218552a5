#pragma once
// The clipboard diagnostics: which of the facilities the capture layer
// depends on work right now, as four rows in a fixed order: UI Automation on
// the foreground window, opening the clipboard, starting OLE, and the OLE
// clipboard. The checks change nothing: the clipboard is opened and closed
// again without being read or written, and no text is read from any
// application. Each check runs on a short-lived thread of its own, one after
// the other, so that no COM or OLE state of the caller's thread is touched.

#include <array>

#include "capture/desktop/desktop.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr const char* uia_diagnostics_thread_name = "velnara-a11y-diagnostics";
inline constexpr const char* clipboard_diagnostics_thread_name = "velnara-clipboard-diagnostics";

// The four rows; never fails.
domain::DiagnosticsReport clipboard_diagnostics(const desktop::Desktop& platform);

// The foregroundUia row.
domain::DiagnosticCheck check_foreground_uia(const desktop::Desktop& platform);
// The openClipboard, oleInitialize and oleGetClipboard rows, in that order.
std::array<domain::DiagnosticCheck, 3> check_clipboard_access(const desktop::Desktop& platform);

}  // namespace velnara::capture
