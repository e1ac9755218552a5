#pragma once
// The configuration and data directories hold what the user wrote (settings,
// every conversation, the pages' storage): on a shared machine no one else
// may read them, so the program makes its directories for the user alone,
// and takes back what an earlier version left open to others.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velnara::platform {

// Mode of a directory the program makes, and of the private files in it.
inline constexpr unsigned private_directory_mode = 0700;
inline constexpr unsigned private_file_mode = 0600;

// Creates `directory` and every missing parent with private_directory_mode.
// `directory` is the program's own: when it exists already with any access
// for group or others, that access is removed. Parents that exist already
// keep their mode: they are the user's. Fails when a component is not a
// directory or cannot be made, or the access cannot be removed.
[[nodiscard]] std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& directory);

// Removes the access of group and others from an existing directory that has
// any; a missing one is left alone.
[[nodiscard]] std::expected<void, std::error_code> tighten_private_directory(
    const std::filesystem::path& directory);

// The mode a private file keeps: a file that group or others can read becomes
// private_file_mode; any other mode the user gave it stays.
unsigned private_file_mode_for(unsigned mode);

}  // namespace velnara::platform
