#pragma once
// Applications in which Ctrl+C and Ctrl+V are not copy and paste: terminal
// emulators, where Ctrl+C interrupts the program running in them and Ctrl+V
// types into it, and the editors that bind both keys to commands of their
// own. No key is ever sent to them: a capture reads the primary selection
// instead, and a replacement is refused (a pasted answer with a line break
// would run as a command).

#include <span>
#include <string>

#include "capture/desktop/automation.hpp"
#include "capture/desktop/windows.hpp"

namespace velnara::capture {

// True when one of the window's class names (compared without ASCII case) is in the table.
[[nodiscard]] bool binds_copy_paste_keys_otherwise(std::span<const std::u16string> class_names);

// The decision for the window in front and the element found in it (may be
// absent): its class is in the table, or the element is a terminal.
[[nodiscard]] bool keys_forbidden(desktop::Windows& windows, desktop::WindowHandle window,
                                  const desktop::UiaElementPtr& element);

}  // namespace velnara::capture
