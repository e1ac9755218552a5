#pragma once
// The one object through which the program captures, replaces and copies
// selections. It owns the client side of the UI Automation worker and runs
// the capture pipeline on top of it: the debounce of automatic captures, the
// checks on what was captured, the anchor, and the time of the last
// successful automatic capture.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_types.hpp"
#include "capture/desktop/desktop.hpp"
#include "capture/selection_backend.hpp"
#include "domain/capture_preferences.hpp"

namespace velnara::capture {

struct RuntimeStartError {
    std::string message;  // "failed to create the accessibility worker"
    desktop::Win32Error code;
};

class SelectionRuntime {
  public:
    // Starts the worker thread on `platform`; fails only when the thread cannot be created.
    [[nodiscard]] static std::expected<std::shared_ptr<SelectionRuntime>, RuntimeStartError> start(
        desktop::Desktop platform, std::chrono::nanoseconds reply_timeout = default_reply_timeout);

    SelectionRuntime(std::unique_ptr<SelectionBackend> backend, desktop::ProcessId own_process_id);

    // Every capture goes through here, whatever triggered it. `now_ms` is the
    // caller's wall clock in milliseconds since the Unix epoch. When the
    // capture succeeds and `found_rect` is given, it receives the rectangle
    // where the selection was found, which a gesture's box replaces as the
    // anchor: the selection monitor tells selections apart by it.
    [[nodiscard]] CaptureResult capture(const domain::CapturePreferences& preferences,
                                        bool automatic, const MouseGesture& gesture,
                                        std::int64_t now_ms,
                                        domain::AnchorRect* found_rect = nullptr);

    // The program is ending: the capture in progress stops, the clipboard
    // is given back, and every later request fails at once.
    void shutdown() { backend_->shutdown(); }

    SelectionBackend& backend() { return *backend_; }
    desktop::ProcessId own_process_id() const { return own_process_id_; }
    std::optional<std::int64_t> last_automatic_capture_ms() const;

  private:
    std::unique_ptr<SelectionBackend> backend_;
    const desktop::ProcessId own_process_id_;
    mutable std::mutex
        mutex_;  // guards last_automatic_capture_ms_ only; never held across a capture
    std::optional<std::int64_t> last_automatic_capture_ms_;
};

}  // namespace velnara::capture
