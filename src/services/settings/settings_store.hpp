#pragma once
// The settings store: the only code that reads or writes settings.json.
// Nothing is cached; every access reads the file again. A version-1 document
// is migrated and missing built-in actions are put back when the file is
// loaded; a save replaces the file whole, atomically.
//
// Commands use read_settings and write_settings, which take the settings lock
// themselves. Code that must hold the lock across a change takes it and calls
// load_settings and save_settings_file in between.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "domain/settings_document.hpp"

namespace velnara::settings {

enum class SettingsError : std::uint8_t {
    Io,       // the file cannot be examined, read (or is not UTF-8), or replaced
    Parse,    // the text is not a settings document
    Invalid,  // an unsupported version, or validate_settings refuses the document
};

// Prefix of the temporary directory a save writes into, beside the file.
inline constexpr std::string_view temporary_directory_prefix = ".velnara-settings-";

// The caller holds the settings lock. A file that does not exist gives the
// defaults and stays absent; any other failure to examine it is Io, so that a
// caller who reads and then writes never replaces the user's settings with
// the defaults. May rewrite the file (migration, restored built-in actions).
std::expected<domain::AppSettings, SettingsError> load_settings(const std::filesystem::path& path);

// One pass/fail verdict over the whole document; touches nothing.
bool validate_settings(const domain::AppSettings& settings);

// The caller holds the settings lock. Validates, creates the directory, then
// replaces the file atomically: the text goes into "tmpfile.tmp" in a fresh
// temporary directory beside the file, is flushed to disk, and is renamed
// over the file; the directory entry is flushed too. The temporary directory
// is removed whatever happens, as are ones left by a save that was killed.
std::expected<void, SettingsError> save_settings_file(const std::filesystem::path& path,
                                                      const domain::AppSettings& settings);

// Under the settings lock: load, then fresh credential flags.
std::expected<domain::AppSettings, commands::CommandError> read_settings(commands::AppState& state);

// Under the settings lock: fresh credential flags on the given document, then
// save it whole. Returns the document as written.
std::expected<domain::AppSettings, commands::CommandError> write_settings(commands::AppState& state,
                                                                          domain::AppSettings settings);

// Sets credentialId and hasCredential of each profile from the credential
// store, in list order; stops at the first store failure (profiles visited
// keep their new flags). Every secret read is wiped at once.
std::expected<void, commands::CommandError> refresh_credential_flags(credentials::CredentialStore& store,
                                                                     std::vector<domain::ModelProfile>& profiles);

}  // namespace velnara::settings
