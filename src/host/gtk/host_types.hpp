#pragma once
// The one place the desktop host names the host interface's types by their
// present home.

#include "framework/host.hpp"

namespace velnara::host {

using framework::BytesPayload;
using framework::CommandCall;
using framework::CommandHandler;
using framework::Host;
using framework::HostError;
using framework::HostResult;
using framework::Monitor;
using framework::Point;
using framework::Rect;
using framework::Reply;
using framework::ShortcutHandler;
using framework::Size;
using framework::TrayItem;

}  // namespace velnara::host
