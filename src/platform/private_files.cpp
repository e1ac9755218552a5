#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velnara::platform {

std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& directory) {
    std::filesystem::path made;
    bool existed = true;
    for (const std::filesystem::path& part : directory.lexically_normal()) {
        if (part.empty())
            continue;  // the empty last element of a path ending in "/"
        made /= part;
        if (::mkdir(made.c_str(), private_directory_mode) == 0) {
            existed = false;
            continue;
        }
        existed = true;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return std::unexpected(
            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
    // Made just now, it is private already; one left by an earlier version
    // may be open to others.
    if (existed && !made.empty())
        return tighten_private_directory(made);
    return {};
}

std::expected<void, std::error_code> tighten_private_directory(
    const std::filesystem::path& directory) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return {};
    if (::chmod(directory.c_str(), st.st_mode & S_IRWXU) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

unsigned private_file_mode_for(unsigned mode) {
    if ((mode & (S_IRGRP | S_IROTH)) != 0)
        return private_file_mode;
    return mode & 07777;
}

}  // namespace velnara::platform
