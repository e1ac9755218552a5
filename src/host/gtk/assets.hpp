#pragma once
// The pages' files, built into the program: each stored Brotli-compressed
// under its path from the page build's root, decompressed when a page asks
// for it on the app origin.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnara::host {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-....js"
    std::span<const unsigned char> packed;
    std::size_t size;  // after decompression
};

using AssetTable = std::span<const Asset>;

// The page build embedded in the program (generated at build time).
AssetTable app_assets();

// Sent with every answer on the app origin, found or not.
inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

struct AssetAnswer {
    unsigned status = 404;
    std::string content_type;
    std::string body;
};

// The answer for `path` (the query already removed): the asset whose key is
// exactly that path, else 404 with an empty body.
AssetAnswer answer_asset(AssetTable table, std::string_view path);

// The content type by file extension.
std::string_view content_type_of(std::string_view path);

// The stored bytes decompressed, or none when they are not Brotli data of
// the recorded size.
std::optional<std::string> unpack(const Asset& asset);

}  // namespace velnara::host
