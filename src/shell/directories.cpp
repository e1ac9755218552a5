/*
 * Works out the configuration, data and cache directories from environment variables. Lookups go
 * through the Getenv passed in, so a caller can supply its own environment in place of the
 * process's. An unset, empty or relative value is passed over, and the next source is tried.
 * Nothing here creates a directory or looks at the disk.
 */
#include "shell/directories.hpp"

#include <cstdlib>

namespace velnara::shell {
namespace {

std::optional<std::string> absolute_value(const Getenv& getenv, std::string_view name) {
    std::optional<std::string> value = getenv(name);
    // A relative value such as `conf/app` is treated like an unset variable, so it falls through
    // to the default without an error.
    if (!value || !is_absolute_path_value(*value))
        return std::nullopt;
    return value;
}

// `identifier` below the base directory `variable` names, or below
// `home_default` in the home directory where it names none.
std::optional<std::filesystem::path> xdg_directory(const Getenv& getenv, const char* variable,
                                                   const char* home_default,
                                                   std::string_view identifier) {
    if (auto base = absolute_value(getenv, variable)) {
        // With XDG_CONFIG_HOME=/cfg the result is /cfg/<identifier>; with only HOME=/home/u it is
        // /home/u/.config/<identifier>. `identifier` must stay relative, as joining an absolute
        // path would discard the base.
        return std::filesystem::path(*base) / identifier;
    }
    if (auto home = absolute_value(getenv, "HOME")) {
        return std::filesystem::path(*home) / home_default / identifier;
    }
    return std::nullopt;
}

}  // namespace

bool is_absolute_path_value(std::string_view value) {
    // The empty test comes first because front() on an empty view is undefined.
    return !value.empty() && value.front() == '/';
}

std::optional<std::filesystem::path> default_app_directory(const Getenv& getenv,
                                                           std::string_view identifier) {
    return xdg_directory(getenv, "XDG_CONFIG_HOME", ".config", identifier);
}

std::optional<std::filesystem::path> default_cache_directory(const Getenv& getenv,
                                                             std::string_view identifier) {
    return xdg_directory(getenv, "XDG_CACHE_HOME", ".cache", identifier);
}

std::expected<AppDirectories, DirectoryError> resolve_app_directories(const Getenv& getenv,
                                                                      std::string_view identifier) {
    std::optional<std::string> config_override = absolute_value(getenv, config_dir_variable);
    std::optional<std::filesystem::path> default_dir = default_app_directory(getenv, identifier);
    if (!default_dir) {
        return std::unexpected(
            DirectoryError{"the user's configuration directory could not be determined"});
    }
    std::optional<std::string> data_override = absolute_value(getenv, data_dir_variable);

    AppDirectories dirs;
    dirs.default_dir = *default_dir;
    // Each override stands alone and gets no identifier appended: with only
    // VELNARA_DATA_DIR=/data, the history is /data/history.sqlite3 and the settings stay in the
    // default directory.
    dirs.config_dir = config_override ? std::filesystem::path(*config_override) : *default_dir;
    dirs.data_dir = data_override ? std::filesystem::path(*data_override) : *default_dir;
    return dirs;
}

Getenv process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // std::getenv needs a terminated string, which a string_view does not promise, hence the
        // copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

}  // namespace velnara::shell
