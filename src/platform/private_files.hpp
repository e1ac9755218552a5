#pragma once
// The configuration and data directories hold what the user wrote (settings,
// every conversation, the pages' storage): on a shared machine no one else
// may read them, so the program makes its directories for the user alone.

#include <expected>
#include <filesystem>
#include <system_error>

namespace velnara::platform {

// Mode of a directory the program makes, and of the private files in it.
inline constexpr unsigned private_directory_mode = 0700;
inline constexpr unsigned private_file_mode = 0600;

// Creates `directory` and every missing parent with private_directory_mode.
// Directories that exist already keep their mode: they are the user's.
// Fails when a component is not a directory or cannot be made.
[[nodiscard]] std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& directory);

}  // namespace velnara::platform
