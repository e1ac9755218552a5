/*
 * Builds the capture layer's fixed failures, each a reason paired with a message, through one
 * shared helper. Several failures share a reason and differ just in their message, so code that
 * branches on the reason cannot tell them apart. The functions keep no state and return a fresh
 * value on each call.
 */
#include "capture/capture_failures.hpp"

namespace velnara::capture {
namespace {

using domain::SelectionUnavailable;
using Reason = domain::SelectionUnavailableReason;

// The empty braces value-initialise the third member, so no failure made here carries anything
// beyond its reason and message.
SelectionUnavailable failure(Reason reason, const char* message) {
    return SelectionUnavailable{reason, message, {}};
}

}  // namespace

SelectionUnavailable access_denied_failure() {
    return failure(Reason::AccessDenied,
                   "The desktop could not access the selected text in this application.");
}

SelectionUnavailable capture_timed_out_failure() {
    return failure(Reason::TimedOut, "Selection capture timed out.");
}

// Shares TimedOut with capture_timed_out_failure; to a caller that looks at the reason, a
// debounced capture and one that ran out of time are the same.
SelectionUnavailable debounced_failure() {
    return failure(Reason::TimedOut, "Automatic selection capture was debounced.");
}

SelectionUnavailable own_application_failure() {
    return failure(Reason::OwnApplication, "Velnara does not capture text from its own windows.");
}

SelectionUnavailable empty_selection_failure() {
    return failure(Reason::EmptySelection, "No selected text was found in the focused control.");
}

// The message does not name the limit, because the function is given neither the limit nor the
// length of the text.
SelectionUnavailable selection_too_long_failure() {
    return failure(Reason::SelectionTooLong,
                   "The selected text exceeds the configured size limit.");
}

SelectionUnavailable missing_bounds_failure() {
    return failure(Reason::MissingBounds,
                   "The selected text does not expose a usable screen position.");
}

SelectionUnavailable protected_field_failure() {
    return failure(Reason::ProtectedField, "Protected text fields cannot be captured.");
}

SelectionUnavailable no_text_pattern_error() {
    return failure(Reason::NoTextPattern,
                   "The focused control does not expose a text selection. Enable cross-application "
                   "compatibility "
                   "capture for this application.");
}

SelectionUnavailable no_foreground_application_failure() {
    return failure(Reason::NoFocusedElement,
                   "The desktop did not report a foreground application.");
}

// Has the same reason as no_foreground_application_failure: there no application was reported,
// here there was one but it gave no element.
SelectionUnavailable no_accessible_element_failure() {
    return failure(Reason::NoFocusedElement,
                   "The foreground application did not expose an accessible element.");
}

// The reason matters more than the text here: handle_capture_result compares against
// DeniedApplication and then shows nothing. With another reason the chat window would open and the
// event would be sent.
SelectionUnavailable denied_application_error() {
    return failure(Reason::DeniedApplication,
                   "Selection capture is disabled for this application.");
}

// Uses AccessDenied, as access_denied_failure does, so just the message tells that the settings
// were the cause.
SelectionUnavailable settings_unavailable_failure() {
    return failure(Reason::AccessDenied, "Selection settings could not be loaded.");
}

SelectionUnavailable ia2_stale_target_failure() {
    return failure(Reason::StaleTarget,
                   "The foreground application changed during selection capture.");
}

// One of three failures with the reason EmptySelection, beside empty_selection_failure and
// nothing_copied_failure; the message says which way of reading found no text.
SelectionUnavailable ia2_empty_selection_failure() {
    return failure(Reason::EmptySelection,
                   "No selected text was found through the desktop's accessibility interface.");
}

// Same reason as ia2_stale_target_failure, worded for the copy that had not yet taken place.
SelectionUnavailable clipboard_stale_target_failure() {
    return failure(Reason::StaleTarget,
                   "The focused application changed before its selection could be copied.");
}

SelectionUnavailable nothing_copied_failure() {
    return failure(Reason::EmptySelection,
                   "No selected text was copied by the focused application.");
}

SelectionUnavailable clipboard_unavailable_failure() {
    return failure(Reason::ClipboardUnavailable, "The clipboard is unavailable.");
}

}  // namespace velnara::capture
