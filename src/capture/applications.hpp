#pragma once
// How the capture layer names applications: the executable and title of a
// window, the deny list, and the running-application list the settings page
// offers for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/desktop/windows.hpp"
#include "domain/capture_records.hpp"
#include "domain/selection_context.hpp"

namespace velnara::capture {

// The file name of the process's image (never its directory), or none.
std::optional<std::string> process_image_path(desktop::Windows& windows,
                                              desktop::ProcessId process_id);

// The window's title as the window holds it (not trimmed), or none.
std::optional<std::string> window_title(desktop::Windows& windows, desktop::WindowHandle window);

// The key under which an executable meets a deny-list entry: the file name
// without directory, lower-cased by full Unicode rules, without ".exe".
std::optional<std::string> normalize_executable_name(std::string_view text);

// True when an entry names the executable, or is found (ignoring case) in the
// display name or the window title.
bool is_excluded_application(const std::optional<domain::SourceApplication>& application,
                             const std::vector<std::string>& denylist);

// Full Unicode lower-casing (root locale: final sigma, dotted capital I).
std::string lower_case_full(std::string_view text);

// The running-application list: one row per executable (its first visible,
// titled window of another process), ordered by display name.
std::vector<domain::RunningApplication> list_running_applications(desktop::Windows& windows);

// The enumeration callback: appends at most one row for `window`.
void collect_application_window(desktop::Windows& windows, desktop::WindowHandle window,
                                std::vector<domain::RunningApplication>& rows);

// Display names compared with ASCII case folded, then executables as bytes.
bool compare_running_applications(const domain::RunningApplication& a,
                                  const domain::RunningApplication& b);

// The file stem of an executable, or the executable when that stem is empty.
std::string executable_display_name(std::string_view executable);

}  // namespace velnara::capture
