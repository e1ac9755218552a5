#pragma once
// The values that travel through the desktop interfaces: handles, points,
// rectangles and the two kinds of error code the capture code reads.
//
// Calls that can fail return their value or the code the desktop reports: an
// HRESULT for COM, OLE and UI Automation calls, the thread's last error for
// window, clipboard and memory calls. The capture code maps them itself, so
// each layer behind these interfaces only has to report the right number.

#include <compare>
#include <cstdint>
#include <expected>

#include "platform/geometry.hpp"

namespace velnara::desktop {

// Opaque handles; 0 is "none" for each of them.
using WindowHandle = std::uint64_t;
using ProcessHandle = std::uint64_t;
using GlobalHandle = std::uint64_t;
using ProcessId = std::uint32_t;
using ThreadId = std::uint32_t;
using ClipboardFormat = std::uint32_t;
// The display server's time (X11: milliseconds, wrapping at 2^32) as input
// events and selection changes are stamped with it; 0 is "unknown".
using ServerTime = std::uint32_t;

using platform::Point;
using platform::Rect;

// A COM result. Negative (top bit set) is a failure; S_OK and S_FALSE succeed.
struct HResult {
    std::uint32_t value = 0;
    constexpr bool failed() const { return (value & 0x8000'0000u) != 0; }
    constexpr bool succeeded() const { return !failed(); }
    friend constexpr bool operator==(HResult, HResult) = default;
};

// A thread's last-error value; 0 means the call set none.
struct Win32Error {
    std::uint32_t code = 0;
    friend constexpr bool operator==(Win32Error, Win32Error) = default;
};

template <class T>
using ComResult = std::expected<T, HResult>;
template <class T>
using Win32Result = std::expected<T, Win32Error>;

namespace hresult {
inline constexpr HResult s_ok{0x0000'0000u};
inline constexpr HResult s_false{0x0000'0001u};
inline constexpr HResult e_fail{0x8000'4005u};
inline constexpr HResult e_nointerface{0x8000'4002u};
inline constexpr HResult e_pointer{0x8000'4003u};
inline constexpr HResult e_access_denied{0x8007'0005u};
inline constexpr HResult e_out_of_memory{0x8007'000Eu};
inline constexpr HResult e_invalid_arg{0x8007'0057u};
inline constexpr HResult co_e_not_initialized{0x8004'01F0u};
inline constexpr HResult rpc_e_changed_mode{0x8001'0106u};
inline constexpr HResult clipbrd_e_cant_open{0x8004'01D0u};
inline constexpr HResult uia_e_element_not_available{0x8004'0201u};
}  // namespace hresult

namespace win32_error {
inline constexpr Win32Error success{0};
inline constexpr Win32Error access_denied{5};
inline constexpr Win32Error invalid_handle{6};
inline constexpr Win32Error not_enough_memory{8};
inline constexpr Win32Error invalid_parameter{87};
inline constexpr Win32Error busy{170};
inline constexpr Win32Error invalid_window_handle{1400};
inline constexpr Win32Error clipboard_not_open{1418};
}  // namespace win32_error

// HRESULT_FROM_WIN32: 0 stays 0; anything else becomes 0x8007xxxx with its low 16 bits.
[[nodiscard]] constexpr HResult hresult_from_win32(Win32Error e) {
    if (e.code == 0)
        return HResult{0};
    return HResult{0x8007'0000u | (e.code & 0xFFFFu)};
}

// Whether server time `a` is no later than `b`. The counter wraps, so times
// are compared as serial numbers (as X11 clients compare them): `a` is
// earlier when it lies less than half the counter's range behind `b`.
[[nodiscard]] constexpr bool server_time_not_after(ServerTime a, ServerTime b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}

}  // namespace velnara::desktop
