#pragma once
// The fixed failures of the capture layer, each with the text the user reads.

#include "domain/capture_records.hpp"

namespace velnara::capture {

// Windows refused an operation, or the worker is gone.
domain::SelectionUnavailable access_denied_failure();
domain::SelectionUnavailable capture_timed_out_failure();
domain::SelectionUnavailable debounced_failure();
domain::SelectionUnavailable own_application_failure();
domain::SelectionUnavailable empty_selection_failure();
domain::SelectionUnavailable selection_too_long_failure();
domain::SelectionUnavailable missing_bounds_failure();
domain::SelectionUnavailable protected_field_failure();
domain::SelectionUnavailable no_text_pattern_error();
domain::SelectionUnavailable no_foreground_application_failure();
domain::SelectionUnavailable no_accessible_element_failure();
domain::SelectionUnavailable denied_application_error();
// The capture's settings could not be read.
domain::SelectionUnavailable settings_unavailable_failure();

// The IAccessible2 helper's own failures.
domain::SelectionUnavailable ia2_stale_target_failure();
domain::SelectionUnavailable ia2_empty_selection_failure();

// The clipboard capture helper's failures.
domain::SelectionUnavailable clipboard_stale_target_failure();
inline constexpr const char* clipboard_refusal_message =
    "当前剪贴板包含无法独立备份的图片、虚拟文件或私有格式；为避免覆盖原内容，已取消兼容捕获。可先粘"
    "贴或清空该内容，或在设置中显式启用“最大兼容模式”后重试。";
inline constexpr const char* copy_keys_not_sent_message =
    "The desktop could not send the copy command to the selected application.";
inline constexpr const char* copied_text_unreadable_message =
    "The copied selection could not be read from the clipboard.";
inline constexpr const char* copy_timed_out_message =
    "The focused application did not provide selected text in time.";
inline constexpr const char* clipboard_helper_not_started_message =
    "The clipboard capture helper could not be started.";
inline constexpr const char* clipboard_helper_stopped_message =
    "The clipboard capture helper stopped unexpectedly.";
// What the worker answers when the clipboard gave only white space.
domain::SelectionUnavailable nothing_copied_failure();

// The clipboard cannot be opened, read or written; like access_denied_failure,
// it stands for any underlying error, which is not shown.
domain::SelectionUnavailable clipboard_unavailable_failure();

}  // namespace velnara::capture
