#pragma once
// The UI Automation worker, thread `velnara-capture` (on this desktop UI
// Automation is answered through AT-SPI, so the thread is named for what it
// does, not for the interface it was first written against). It owns its COM apartment,
// the UI Automation object, every element and range it reads and the table of
// remembered targets, and serves one request at a time from its queue.
//
// A capture identifies the foreground application, refuses our own windows
// and denied applications, and reads the selection through UI Automation:
// the focused element (or the one under the cursor), then up to six
// ancestors, for a text pattern with a non-blank selection and a rectangle.
// When UI Automation finds nothing usable, the capture goes on to the
// IAccessible2 helper and then, where the user allows it, to the clipboard
// helper, each on a thread of its own. Replace and Copy requests are served
// between captures, with the targets remembered here.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/capture_targets.hpp"
#include "capture/capture_types.hpp"
#include "capture/clipboard_capture.hpp"
#include "capture/desktop/desktop.hpp"
#include "capture/foreground.hpp"
#include "capture/ia2_capture.hpp"
#include "capture/selection_backend.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr const char* uia_worker_thread_name = "velnara-capture";
inline constexpr int max_ancestor_levels = 6;

// What the capture path knows when UI Automation gave no usable selection.
// The fallbacks start from here: the current failure decides whether they may
// run (the fallback mask), the cursor and the accepted element whether the
// clipboard may be used and where its text is anchored.
struct UiaMiss {
    domain::SelectionUnavailable failure;  // the current failure
    ForegroundApplication foreground;
    std::optional<desktop::Point> cursor;  // absent when it could not be read
    bool cursor_over_target = false;
    desktop::UiaElementPtr element;  // the element accepted in the element step, if any
    bool keys_forbidden = false;     // no copy key may be sent to the application
    // The element's text said that nothing is selected: that answer stands
    // over whatever the primary selection still holds.
    bool said_nothing_selected = false;
};

class UiaWorker {
  public:
    UiaWorker(desktop::Desktop platform, desktop::ProcessId own_process_id);
    ~UiaWorker();
    UiaWorker(const UiaWorker&) = delete;
    UiaWorker& operator=(const UiaWorker&) = delete;

    // COM (multithreaded apartment) and the UI Automation object.
    [[nodiscard]] std::expected<void, domain::SelectionUnavailable> init();
    // Serves requests until the queue closes or a stop is requested.
    void serve(RequestQueue& queue, std::stop_token stop);
    CaptureReply capture(const CaptureRequest& request);

    const CaptureTargets& targets() const { return targets_; }
    // Set while an IAccessible2 helper runs anywhere in the process.
    const Ia2BusyFlag& ia2_busy() const { return ia2_busy_; }

  private:
    struct UiaSelection {
        std::string text;
        domain::AnchorRect rect;
        desktop::UiaElementPtr element;  // the level that held the text pattern
        desktop::UiaTextRangePtr range;  // the first range with non-blank text
        std::vector<desktop::UiaTextRangePtr> further_ranges;  // the other non-blank ones
    };
    // A final failure ends the capture; any other failure is where the fallbacks start.
    struct SelectionFailure {
        domain::SelectionUnavailable failure;
        bool final = false;
    };

    [[nodiscard]] std::expected<UiaSelection, SelectionFailure> read_selection(
        const desktop::UiaElementPtr& element, desktop::ProcessId element_process_id);
    CaptureReply continue_after_uia_miss(const CaptureRequest& request, UiaMiss miss);
    // In place of the clipboard for applications that take no keys.
    CaptureReply capture_primary_selection(const CaptureRequest& request, const UiaMiss& miss);
    // The anchor a step found, when it lies in the window in front; else the
    // pointer (for a selection made with it) or the window's rectangle.
    // The anchor of a text that came without a box of its own (the copy
    // step, the primary selection): the pointer when the selection was made
    // with it, else the caret's box from accessibility, else the window's
    // rectangle; none when not even the window has one.
    std::optional<domain::AnchorRect> anchor_without_box(const CaptureRequest& request,
                                                         const UiaMiss& where);
    domain::AnchorRect anchor_in_window(const CaptureRequest& request, const UiaMiss& where,
                                        const domain::AnchorRect& found);
    // Names the source, remembers the target under a fresh id and builds the
    // outcome, anchored where the found box lies in the window in front.
    CaptureOutcome finish_capture(const CaptureRequest& request, const UiaMiss& where,
                                  std::string text, const domain::AnchorRect& found,
                                  std::optional<std::string> display_name, CaptureTarget target,
                                  std::optional<domain::CaptureWarning> warning);

    desktop::Desktop platform_;
    desktop::ProcessId own_process_id_;
    // Declared before every COM object it holds, so it ends after them.
    std::optional<desktop::ComApartmentScope> apartment_;
    std::shared_ptr<desktop::UiAutomation> automation_;
    CaptureTargets targets_;
    Ia2BusyFlag ia2_busy_;
    // Goes first: a copy still due from a capture is watched for no longer
    // than the worker serves.
    LateCopyWatch late_copy_;
};

// Starts the worker thread; the client serves as the runtime's backend. Fails
// only when the thread cannot be created. When the worker cannot set itself up
// it ends and closes its queue, so every request fails at once.
[[nodiscard]] std::expected<std::unique_ptr<WorkerClient>, desktop::Win32Error> start_uia_worker(
    desktop::Desktop platform, desktop::ProcessId own_process_id,
    std::chrono::nanoseconds reply_timeout);

}  // namespace velnara::capture
