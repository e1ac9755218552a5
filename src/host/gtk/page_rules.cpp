/*
 * Decides which addresses a page may use and where its downloads land. The two address checks
 * compare text alone, by prefix or scheme, and parse nothing further. A download passes through
 * two steps: safe_download_name reduces the page's suggestion to one file name, and
 * claim_download_path then turns that name into a file on disk. The first has to drop folder parts
 * because the second joins the name to the directory as it stands.
 */
#include "host/gtk/page_rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "text/text_rules.hpp"

namespace velnara::host {
namespace {

// File names are bytes on Linux; 255 is the usual limit of one name.
constexpr std::size_t max_name_bytes = 255;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // text[end] is the first byte left out; while it is a continuation byte the cut lies inside a
    // character and moves back. For "aé" (bytes 61 C3 A9) and limit 2, byte 2 is A9, then byte 1
    // is C3, so "a" remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

bool is_app_origin(std::string_view uri) {
    if (uri.size() < app_origin.size() ||
        !text::ascii_equal_ignoring_case(uri.substr(0, app_origin.size()), app_origin)) {
        return false;
    }
    const std::string_view rest = uri.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_openable_link(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view scheme = url.substr(0, colon);
    static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
    for (std::string_view s : allowed) {
        if (text::ascii_equal_ignoring_case(scheme, s))
            return true;
    }
    return false;
}

std::string safe_download_name(std::string_view suggested) {
    if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (char c : suggested) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            continue;
        name += c;
    }
    // Blanks around the name are never meant; a leading dot would hide the file.
    const std::size_t first = name.find_first_not_of(" .");
    const std::size_t last = name.find_last_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (name.empty())
        return "download";
    return std::string(cut_utf8(name, max_name_bytes - 16));  // room for " (n)"
}

std::expected<std::filesystem::path, std::string> claim_download_path(
    const std::filesystem::path& dir, std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(dir.string() + ": " + ec.message());
    const std::filesystem::path plain(name);
    const std::string stem = plain.stem().string();
    // Only the last suffix counts: "a.tar.gz" becomes "a.tar (1).gz".
    const std::string extension = plain.extension().string();
    for (int n = 0; n < 10000; ++n) {
        const std::filesystem::path candidate =
            dir / (n == 0 ? std::string(name) : stem + " (" + std::to_string(n) + ")" + extension);
        // O_EXCL makes the check for a free name and its creation one step; a name already taken
        // leads to the next number, another error ends the search.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            return std::unexpected(candidate.string() + ": " + std::strerror(errno));
    }
    return std::unexpected("no free name for " + std::string(name) + " in " + dir.string());
}

}  // namespace velnara::host
