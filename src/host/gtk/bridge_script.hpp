#pragma once
// The page bridge injected at document start into the top frame of every app
// page: the frozen window.__VELNARA__ and the hidden function events arrive
// through.

#include <string>
#include <string_view>

namespace velnara::host {

// The script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler_name = "velnara";

// The body handed to the page for each event, with the arguments `event`
// (its name) and `payload` (its JSON text).
inline constexpr std::string_view deliver_event_body =
    "return window.__velnara_deliver__(event, payload);";

// The script for the window labelled `label`.
std::string bridge_script(std::string_view label);

}  // namespace velnara::host
