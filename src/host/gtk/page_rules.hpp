#pragma once
// The rules a page's links, navigations and downloads are held to, apart
// from the web view that applies them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velnara::host {

inline constexpr std::string_view app_scheme = "velnara";
inline constexpr std::string_view app_origin = "velnara://app";
inline constexpr std::string_view app_entry_url = "velnara://app/index.html";

// True when `uri` is on the app origin: "velnara://app" followed by nothing,
// a path, a query or a fragment (not a port, user or longer host name).
bool is_app_origin(std::string_view uri);

// True for the links the desktop's default handler may open: http, https,
// mailto and tel (the scheme compared without regard to case).
bool is_openable_link(std::string_view url);

// A page's suggested download name reduced to a plain file name: no folder
// part, no control characters, never "." or ".."; "download" when nothing is
// left.
std::string safe_download_name(std::string_view suggested);

// Creates an empty file for a download in `dir` (made when missing) under
// `name`, or "stem (n).ext" with the first n that is free, and returns its
// path. Creating it claims the name, so two downloads never share one.
std::expected<std::filesystem::path, std::string> claim_download_path(
    const std::filesystem::path& dir, std::string_view name);

}  // namespace velnara::host
