/*
 * Answers a page's request for a file from the table of built-in assets: answer_asset finds the
 * entry, unpack decompresses its bytes and content_type_of picks the type to send. Nothing is
 * cached, so each request decompresses its file again. The functions keep no state between calls.
 */
#include "host/gtk/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace velnara::host {

std::string_view content_type_of(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [extension, type] : types) {
        // The match is case-sensitive and looks at the end of the path: "/app.js.map" ends with
        // ".map", not ".js", so it goes out as JSON.
        if (path.ends_with(extension))
            return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> unpack(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = asset.size;
    // One shot into a buffer of the recorded size: a longer result fails.
    const BrotliDecoderResult r =
        BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    // A shorter result also decodes successfully, so the length is compared too: 90 bytes where
    // 100 are recorded give none.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return std::nullopt;
    return out;
}

AssetAnswer answer_asset(AssetTable table, std::string_view path) {
    for (const Asset& asset : table) {
        if (asset.path != path)
            continue;
        auto body = unpack(asset);
        // A known path that cannot be unpacked gets 500, which keeps it apart from the 404 of an
        // unknown one.
        if (!body)
            return AssetAnswer{500, "text/plain; charset=utf-8", {}};
        return AssetAnswer{200, std::string(content_type_of(path)), std::move(*body)};
    }
    return AssetAnswer{404, "text/plain; charset=utf-8", {}};
}

}  // namespace velnara::host
