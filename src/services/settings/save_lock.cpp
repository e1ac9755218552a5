#include "services/settings/save_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velnara::settings {

std::expected<SaveLock, int> SaveLock::acquire(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / save_lock_file_name;
    // O_NOFOLLOW: a link planted under the lock file's name is not followed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(errno);
    // flock locks belong to the open file, so two saves in one process wait
    // for each other just as two processes do.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return SaveLock(fd);
}

SaveLock::~SaveLock() {
    if (fd_ >= 0)
        ::close(fd_);  // releases the lock
}

}  // namespace velnara::settings
