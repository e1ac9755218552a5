#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velnara::platform {

std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& directory) {
    std::filesystem::path made;
    for (const std::filesystem::path& part : directory.lexically_normal()) {
        if (part.empty())
            continue;  // the empty last element of a path ending in "/"
        made /= part;
        if (::mkdir(made.c_str(), private_directory_mode) == 0)
            continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return std::unexpected(
            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
    return {};
}

}  // namespace velnara::platform
