#pragma once
// The commands that use the capture runtime directly: capture the current
// selection, write a text over a captured selection (or put it on the
// clipboard), and copy a text. Their failures are the capture-failure record
// SelectionUnavailable, not CommandError. They wait on the calling thread for
// the capture worker; the settings lock is never held meanwhile.

#include <optional>
#include <string>

#include "capture/capture_types.hpp"
#include "capture/selection_runtime.hpp"
#include "commands/app_state.hpp"
#include "domain/capture_records.hpp"

namespace velnara::commands {

// A manual capture unless `trigger` is automatic; answers the runtime's result
// unchanged. Places no toolbar and sends no event: only the caller hears of it.
capture::CaptureResult capture_selection(std::optional<domain::CaptureTrigger> trigger,
                                         AppState& state, capture::SelectionRuntime& runtime);

// Settings first (unreadable: accessDenied even for an empty text), then the
// empty-text check, then the worker, which pastes or copies as the settings'
// clipboardReplacement and the captured selection allow.
capture::ReplaceReply replace_selection(const json::Uuid& selection_id, std::string text,
                                        AppState& state, capture::SelectionRuntime& runtime);

// An empty text is refused; a text of blanks is copied as it is.
capture::CopyReply copy_text(std::string text, capture::SelectionRuntime& runtime);

}  // namespace velnara::commands
