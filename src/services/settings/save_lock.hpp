#pragma once
// Saves of one settings file from several processes take turns. Each save
// holds an advisory lock on a file beside the settings file from before it
// clears abandoned temporary directories until its rename is durable, so a
// temporary directory found while holding the lock belongs to no save in
// flight: its process died mid-save (the kernel drops the lock with it).

#include <expected>
#include <filesystem>
#include <string_view>

namespace velnara::settings {

// Beside the settings file; never removed, since removing a lock file lets two
// processes lock two different files of the same name.
inline constexpr std::string_view save_lock_file_name = ".velnara-settings.lock";

class SaveLock {
  public:
    // Waits until no other save into `directory` runs, in this process or
    // another. Fails when the lock file cannot be opened or locked.
    [[nodiscard]] static std::expected<SaveLock, int> acquire(
        const std::filesystem::path& directory);

    SaveLock(SaveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SaveLock& operator=(SaveLock&&) = delete;
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    ~SaveLock();

  private:
    explicit SaveLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace velnara::settings
