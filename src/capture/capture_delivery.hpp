#pragma once
// Delivering a capture to the user when the shortcut is released or the
// tray's capture item is chosen: on success the toolbar beside the selection
// and "selection://captured"; on failure the chat window and
// "selection://unavailable"; for a denied application nothing at all.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "capture/capture_types.hpp"
#include "capture/selection_runtime.hpp"
#include "domain/capture_preferences.hpp"
#include "domain/capture_records.hpp"

namespace velnara::capture {

inline constexpr std::string_view selection_captured_event = "selection://captured";
inline constexpr std::string_view selection_unavailable_event = "selection://unavailable";

struct SettingsUnavailable {};

// What capture delivery needs of the application shell. Failures of the
// window and event operations are the shell's to swallow: delivery goes on
// regardless.
class CaptureHost {
  public:
    virtual ~CaptureHost() = default;
    // The settings' capture preferences, read anew on every call.
    [[nodiscard]] virtual std::expected<domain::CapturePreferences, SettingsUnavailable>
    read_capture_preferences() = 0;
    // Places the toolbar beside the anchor and shows it without taking focus.
    virtual void place_toolbar(const domain::SelectionCaptured& captured) = 0;
    // Shows the chat window, when it exists, and gives it the focus.
    virtual void show_chat_window() = 0;
    // Sends an event with a JSON payload to every window.
    virtual void emit(std::string_view event, std::string payload) = 0;
};

// One capture with the settings' preferences as read (unreadable: the
// settings failure): the capture_selection command and manual delivery both.
[[nodiscard]] CaptureResult capture_selection_body(
    const std::expected<domain::CapturePreferences, SettingsUnavailable>& preferences,
    SelectionRuntime& runtime, bool automatic, std::int64_t now_ms);

// The toolbar, then "selection://captured".
void show_captured_selection(CaptureHost& host, const domain::SelectionCaptured& captured);

// One manual capture, delivered to the user. Blocks until the capture ends.
void handle_capture_result(CaptureHost& host, SelectionRuntime& runtime);

}  // namespace velnara::capture
