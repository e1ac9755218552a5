#pragma once
// What capture delivery and the selection monitor ask of the shell, served
// through the Host: the settings' capture preferences, the toolbar beside a
// selection, the chat window, and events to every page. Every call is safe
// from any thread (the shortcut's release thread, the selection monitor).

#include <memory>
#include <string>
#include <string_view>

#include "capture/capture_delivery.hpp"
#include "host/host.hpp"

namespace velnara::shell {

class ShellCaptureHost final : public capture::CaptureHost {
  public:
    // `host` must outlive this object and every thread that uses it.
    explicit ShellCaptureHost(host::Host& host) : host_(host) {}

    [[nodiscard]] std::expected<domain::CapturePreferences, capture::SettingsUnavailable>
    read_capture_preferences() override;
    void place_toolbar(const domain::SelectionCaptured& captured) override;
    void show_chat_window() override;
    void emit(std::string_view event, std::string payload) override;

  private:
    host::Host& host_;
};

// One manual capture delivered to the user (the shortcut's release and the
// tray's capture entry). Blocks the calling thread until the capture ends;
// does nothing before the application state and the capture runtime are
// registered.
void deliver_manual_capture(host::Host& host);

}  // namespace velnara::shell
