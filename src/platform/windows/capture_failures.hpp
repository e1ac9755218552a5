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

}  // namespace velnara::capture
