#pragma once
// The settings store: the only code that reads or writes settings.json.
// Nothing is cached; every access reads the file again. A version-1 document
// is migrated and missing built-in actions are put back when the file is
// loaded; a save replaces the file whole, atomically.
//
// SettingsStore owns the file's path and the settings lock: read and write
// take the lock themselves; code that must hold it across a change takes a
// Hold and calls load and save in between.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "domain/settings_document.hpp"
#include "services/credentials/credential_store.hpp"

namespace velnara::settings {

enum class SettingsError : std::uint8_t {
    Io,                     // the file cannot be examined, read (or is not UTF-8), or replaced
    Parse,                  // the text is not a settings document
    Invalid,                // an unsupported version, or validate_settings refuses the document
    CredentialUnavailable,  // the credential store failed while the flags were refreshed
};

// Prefix of the temporary directory a save writes into, beside the file.
inline constexpr std::string_view temporary_directory_prefix = ".velnara-settings-";

// The caller holds the settings lock. A file that does not exist gives the
// defaults and stays absent; any other failure to examine it is Io, so that a
// caller who reads and then writes never replaces the user's settings with
// the defaults. May rewrite the file (migration, restored built-in actions).
// A file or directory that others can read is made private, as at a save.
[[nodiscard]] std::expected<domain::AppSettings, SettingsError> load_settings(
    const std::filesystem::path& path);

// One pass/fail verdict over the whole document; touches nothing.
[[nodiscard]] bool validate_settings(const domain::AppSettings& settings);

// The caller holds the settings lock. Validates, creates the directory (0700,
// with any missing parents; an existing one loses any access of group and
// others), then replaces the file atomically, a first file with mode 0600, a
// later one with the mode of the file it replaces unless others could read
// that one (then 0600): the text goes into
// "tmpfile.tmp" in a fresh temporary directory beside the file, is flushed to disk, and is renamed
// over the file; the directory entry is flushed too. The temporary directory
// is removed whatever happens, as are ones left by a save that was killed.
// Saves from other processes into the same directory take turns under a lock
// file beside it (save_lock.hpp), so none removes another's directory.
[[nodiscard]] std::expected<void, SettingsError> save_settings_file(
    const std::filesystem::path& path, const domain::AppSettings& settings);

// Sets credentialId and hasCredential of each profile from the credential
// store, in list order, by whether a secret is stored: no secret is read and
// nothing is unlocked. With no store to ask (NoService) a profile has no
// credential; any other store failure stops at once (profiles visited keep
// their new flags).
[[nodiscard]] std::expected<void, SettingsError> refresh_credential_flags(
    credentials::CredentialStore& store, std::vector<domain::ModelProfile>& profiles);

// settings.json and the lock that serialises every load and save of it.
class SettingsStore {
  public:
    SettingsStore(std::filesystem::path path,
                  std::shared_ptr<credentials::CredentialStore> credentials);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Under the settings lock: load, then fresh credential flags.
    [[nodiscard]] std::expected<domain::AppSettings, SettingsError> read();

    // Under the settings lock: fresh credential flags on the given document,
    // then save it whole. Returns the document as written.
    [[nodiscard]] std::expected<domain::AppSettings, SettingsError> write(
        domain::AppSettings settings);

    // The settings lock, held by a caller from a load to the save that ends
    // its change (so no other writer slips in between).
    class Hold {
      public:
        Hold(Hold&&) = default;

      private:
        friend class SettingsStore;
        explicit Hold(std::mutex& lock) : lock_(lock) {}
        std::unique_lock<std::mutex> lock_;
    };
    [[nodiscard]] Hold hold();

    // Under a hold: load_settings, save_settings_file and the flags of this store's file.
    [[nodiscard]] std::expected<domain::AppSettings, SettingsError> load(const Hold& hold) const;
    [[nodiscard]] std::expected<void, SettingsError> save(
        const Hold& hold, const domain::AppSettings& settings) const;
    [[nodiscard]] std::expected<void, SettingsError> refresh_credential_flags(
        const Hold& hold, std::vector<domain::ModelProfile>& profiles) const;

  private:
    const std::filesystem::path path_;
    const std::shared_ptr<credentials::CredentialStore> credentials_;
    // Guards no value: serialises every load and save of the file.
    std::mutex lock_;
};

}  // namespace velnara::settings
