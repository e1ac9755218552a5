#pragma once
// Where the settings file and the history database live. The default is the
// user's configuration directory joined with the application identifier; the
// two environment overrides count only when they hold absolute paths.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnara::shell {

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::string_view config_dir_variable = "VELNARA_CONFIG_DIR";
inline constexpr std::string_view data_dir_variable = "VELNARA_DATA_DIR";
inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view history_file_name = "history.sqlite3";

struct AppDirectories {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path default_dir;  // resolved even when both overrides count

    std::filesystem::path settings_path() const { return config_dir / settings_file_name; }
    std::filesystem::path history_path() const { return data_dir / history_file_name; }
};

struct DirectoryError {
    std::string message;
};

// A value counts as a path only when it is absolute here: it starts with "/".
// A value that counts is used as it is, neither normalised nor checked.
bool is_absolute_path_value(std::string_view value);

// $XDG_CONFIG_HOME when absolute, else $HOME/.config with an absolute $HOME,
// joined with `identifier`; none when neither can be had.
std::optional<std::filesystem::path> default_app_directory(const Getenv& getenv,
                                                           std::string_view identifier);

// $XDG_CACHE_HOME when absolute, else $HOME/.cache with an absolute $HOME,
// joined with `identifier`: where the web views keep their cache. None when
// neither can be had.
std::optional<std::filesystem::path> default_cache_directory(const Getenv& getenv,
                                                             std::string_view identifier);

// Both directories, or the failure of resolving the default, which ends
// start-up even when both overrides count.
[[nodiscard]] std::expected<AppDirectories, DirectoryError> resolve_app_directories(
    const Getenv& getenv, std::string_view identifier);

// The process environment.
Getenv process_environment();

}  // namespace velnara::shell
