#include "services/settings/settings_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "domain/actions/action_validation.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "json/parser.hpp"
#include "platform/private_files.hpp"
#include "services/settings/save_lock.hpp"

namespace velnara::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* temporary_file_name = "tmpfile.tmp";

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (it can report a
    // failed write-back).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// A directory made for one save, removed with what is in it on every path.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        ::unlink(file().c_str());
        ::rmdir(path_.c_str());
    }
    std::string file() const { return path_ + "/" + temporary_file_name; }

  private:
    std::string path_;
};

bool is_temporary_directory_name(std::string_view name) {
    if (!name.starts_with(temporary_directory_prefix))
        return false;
    const std::string_view suffix = name.substr(temporary_directory_prefix.size());
    if (suffix.size() != 6)
        return false;
    for (char c : suffix)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Removes the temporary directories of earlier saves that never finished
// (the process was killed mid-save). The caller holds the save lock, so none
// of these belongs to a save still running, here or in another process.
void remove_abandoned_temporary_directories(const fs::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_temporary_directory_name(name))
            continue;
        const std::string path = (directory / name).string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        ::unlink((path + "/" + temporary_file_name).c_str());
        ::rmdir(path.c_str());
    }
    ::closedir(dir);
}

// A file (and its directory) that an earlier version left open to others is
// taken back as soon as it is read, like the history database when it is
// opened. Done on a best-effort basis: a file the user cannot change the mode
// of (another owner, a read-only file system) is still read, and a save
// replaces it with a private one.
void make_private(const fs::path& path, const struct stat& st) {
    if (S_ISREG(st.st_mode) && platform::private_file_mode_for(st.st_mode) != (st.st_mode & 07777))
        (void)::chmod(path.c_str(), platform::private_file_mode_for(st.st_mode));
    if (path.has_parent_path())
        (void)platform::tighten_private_directory(path.parent_path());
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<std::string, SettingsError> read_whole_file(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(SettingsError::Io);
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SettingsError::Io);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Makes the rename itself durable. File systems that cannot flush a
// directory say EINVAL; there is nothing more to do on those.
bool sync_directory(const fs::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

std::expected<void, SettingsError> replace_file_atomically(const fs::path& path,
                                                           std::string_view text) {
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // Held to the end: the directories cleared below belong to no save in flight.
    auto lock = SaveLock::acquire(directory);
    if (!lock)
        return std::unexpected(SettingsError::Io);
    remove_abandoned_temporary_directories(directory);

    std::string pattern = (directory / temporary_directory_prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(SettingsError::Io);
    TemporaryDirectory temporary(pattern);
    const std::string temporary_file = temporary.file();

    FileDescriptor fd(::open(temporary_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             platform::private_file_mode));
    if (!fd)
        return std::unexpected(SettingsError::Io);
    // The new file takes the place of the old one: it keeps the mode the
    // user's file had, unless others could read it (the file can hold
    // passwords in endpoints and header values); a first one is for the user
    // alone.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 &&
        ::fchmod(fd.get(), platform::private_file_mode_for(existing.st_mode)) != 0)
        return std::unexpected(SettingsError::Io);
    if (!write_all(fd.get(), text))
        return std::unexpected(SettingsError::Io);
    if (::fsync(fd.get()) != 0)
        return std::unexpected(SettingsError::Io);
    if (!fd.close())
        return std::unexpected(SettingsError::Io);

    if (::rename(temporary_file.c_str(), path.c_str()) != 0)
        return std::unexpected(SettingsError::Io);
    if (!sync_directory(directory))
        return std::unexpected(SettingsError::Io);
    return {};
}

}  // namespace

bool validate_settings(const domain::AppSettings& settings) {
    if (settings.version != domain::current_settings_version)
        return false;

    const std::uint64_t max_chars = settings.capture.max_selection_characters;
    if (max_chars < 1000 || max_chars > 100000)
        return false;

    if (!domain::acceptable_shortcut(settings.capture.shortcut))
        return false;

    bool any_enabled = false;
    for (const auto& action : settings.actions)
        any_enabled = any_enabled || action.enabled;
    if (!any_enabled)
        return false;

    std::set<std::string_view> ids;
    for (const auto& action : settings.actions) {
        if (!domain::validate_action(action))
            return false;
        if (!ids.insert(action.id).second)
            return false;
    }

    for (const auto& profile : settings.models)
        if (!domain::valid_stored_profile(profile))
            return false;
    return true;
}

std::expected<domain::AppSettings, SettingsError> load_settings(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that is not there stands for the defaults. Any other
        // failure (permissions, I/O) is reported: a caller that then saves
        // must not replace the user's settings with the defaults.
        if (errno == ENOENT || errno == ENOTDIR)
            return domain::default_settings();
        return std::unexpected(SettingsError::Io);
    }
    make_private(path, st);

    auto text = read_whole_file(path);
    if (!text)
        return std::unexpected(text.error());
    if (!json::valid_utf8(*text))
        return std::unexpected(SettingsError::Io);

    auto parsed = domain::parse_settings_json(*text);
    if (!parsed)
        return std::unexpected(SettingsError::Parse);
    domain::AppSettings settings = std::move(*parsed);

    bool changed = false;
    if (settings.version == 1) {
        settings.version = domain::current_settings_version;
        settings.capture.clipboard_fallback = true;
        changed = true;
    } else if (settings.version != domain::current_settings_version) {
        return std::unexpected(SettingsError::Invalid);
    }

    auto missing = domain::missing_builtin_actions(settings.actions);
    if (!missing.empty()) {
        settings.actions.insert(settings.actions.end(), std::make_move_iterator(missing.begin()),
                                std::make_move_iterator(missing.end()));
        changed = true;
    }

    if (!validate_settings(settings))
        return std::unexpected(SettingsError::Invalid);

    if (changed) {
        if (auto saved = save_settings_file(path, settings); !saved)
            return std::unexpected(saved.error());
    }
    return settings;
}

std::expected<void, SettingsError> save_settings_file(const fs::path& path,
                                                      const domain::AppSettings& settings) {
    if (!validate_settings(settings))
        return std::unexpected(SettingsError::Invalid);

    if (path.has_parent_path() && !platform::create_private_directories(path.parent_path()))
        return std::unexpected(SettingsError::Io);

    // The whole text is built before anything touches the disk.
    const std::string text = domain::serialize_settings_file(settings);
    if (!json::valid_utf8(text))
        return std::unexpected(SettingsError::Parse);
    return replace_file_atomically(path, text);
}

std::expected<void, SettingsError> refresh_credential_flags(
    credentials::CredentialStore& store, std::vector<domain::ModelProfile>& profiles) {
    for (auto& profile : profiles) {
        if (profile.auth_mode == domain::AuthMode::None) {
            profile.credential_id.reset();
            profile.has_credential = false;
            continue;
        }
        std::string key = credentials::model_credential_key(profile.id);
        // Whether an item exists, never its secret: a read must not ask the
        // user to unlock the keyring, nor wait on it. With no store to ask,
        // no key can be used, which is what the flag then says.
        auto stored = store.has_secret(key);
        if (!stored && stored.error() != credentials::CredentialError::NoService)
            return std::unexpected(SettingsError::CredentialUnavailable);
        profile.has_credential = stored.value_or(false);
        profile.credential_id = std::move(key);
    }
    return {};
}

SettingsStore::SettingsStore(fs::path path,
                             std::shared_ptr<credentials::CredentialStore> credentials)
    : path_(std::move(path)), credentials_(std::move(credentials)) {}

SettingsStore::Hold SettingsStore::hold() {
    return Hold(lock_);
}

std::expected<domain::AppSettings, SettingsError> SettingsStore::load(const Hold&) const {
    return load_settings(path_);
}

std::expected<void, SettingsError> SettingsStore::save(const Hold&,
                                                       const domain::AppSettings& settings) const {
    return save_settings_file(path_, settings);
}

std::expected<void, SettingsError> SettingsStore::refresh_credential_flags(
    const Hold&, std::vector<domain::ModelProfile>& profiles) const {
    return settings::refresh_credential_flags(*credentials_, profiles);
}

std::expected<domain::AppSettings, SettingsError> SettingsStore::read() {
    const Hold held = hold();
    auto settings = load(held);
    if (!settings)
        return std::unexpected(settings.error());
    if (auto refreshed = refresh_credential_flags(held, settings->models); !refreshed)
        return std::unexpected(refreshed.error());
    return std::move(*settings);
}

std::expected<domain::AppSettings, SettingsError> SettingsStore::write(
    domain::AppSettings settings) {
    const Hold held = hold();
    if (auto refreshed = refresh_credential_flags(held, settings.models); !refreshed)
        return std::unexpected(refreshed.error());
    if (auto saved = save(held, settings); !saved)
        return std::unexpected(saved.error());
    return settings;
}

}  // namespace velnara::settings
