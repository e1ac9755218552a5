#pragma once
// Writing an answer back: over the remembered selection it was made from
// (pasted with Ctrl+V through the clipboard, whose text is put back
// afterwards), or simply onto the clipboard. Both run on the UI Automation
// worker, which owns the remembered targets and their elements and ranges.
//
// Whenever pasting is switched off or not safely possible, the answer is put
// on the clipboard instead and the reply says so; a paste never goes to a
// window other than the one the selection came from.

#include <chrono>
#include <string_view>

#include "capture/capture_targets.hpp"
#include "capture/capture_types.hpp"
#include "capture/desktop/desktop.hpp"
#include "json/uuid.hpp"

namespace velnara::capture {

inline constexpr std::u16string_view paste_key_text = u"{CTRL}V";
inline constexpr int clipboard_open_attempts = 11;
inline constexpr std::chrono::milliseconds clipboard_open_retry_pause{5};
inline constexpr std::chrono::milliseconds pause_before_paste{50};
// After Ctrl+V the earlier clipboard comes back only once the application
// has been served the answer, and a short quiet spell after its last
// request (it may ask for more than one form). An application that has not
// asked within the bound is left with the answer on the clipboard: putting
// the earlier content back then could paste that instead, a copied
// password into a document. Applications read 0.2-0.8 s after the key, more
// on a loaded machine.
inline constexpr std::chrono::milliseconds paste_read_poll{10};
inline constexpr std::chrono::milliseconds paste_read_grace{150};
inline constexpr std::chrono::milliseconds paste_read_bound{3000};

inline constexpr const char* replacement_disabled_message =
    "Automatic replacement is disabled; the answer was copied instead.";
inline constexpr const char* target_forgotten_message =
    "The original selection is no longer available; the answer was copied.";
inline constexpr const char* selection_changed_message =
    "The original selection changed; the answer was copied instead.";
inline constexpr const char* replaced_message = "The selected text was replaced.";
inline constexpr const char* paste_unavailable_message =
    "Automatic replacement was unavailable; the answer was copied.";

// Puts the text on the clipboard as Unicode text, closing the clipboard on
// every path; any failure is clipboardUnavailable.
[[nodiscard]] CopyReply put_clipboard_text(const desktop::Desktop& platform, std::string_view text);

// Pastes `text` over the selection remembered under `selection_id` when
// `clipboard_replacement` is on and that selection is unchanged; otherwise
// copies it. The reply says which happened.
[[nodiscard]] ReplaceReply replace_selection(const desktop::Desktop& platform,
                                             const CaptureTargets& targets, std::string_view text,
                                             const json::Uuid& selection_id,
                                             bool clipboard_replacement);

}  // namespace velnara::capture
