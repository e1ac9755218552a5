/*
 * Converts UUIDs between text and 16 raw bytes, and makes random ones. Parsing first reduces the
 * accepted spellings to a body of 32 bare digits or 36 characters with hyphens, then packs two hex
 * digits into each byte. It stops at the first fault and returns a message whose position counts
 * from 1 in the caller's full text, prefix or brace included. Formatting writes lowercase with
 * hyphens, so its output parses back to the same bytes.
 */
#include "json/uuid.hpp"

#include <random>

namespace velnara::json {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A byte of the text as a message shows it: printable ASCII as itself,
// anything else as \xhh, so the message stays valid UTF-8 even when the
// byte is one part of a longer character.
std::string shown(char c) {
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
        return std::string(1, c);
    // Where char is signed the shift copies the sign bit down, so the mask is needed to keep the
    // index within 0 to 15: byte 0xC3 gives \xc3.
    return "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xf]) + "0123456789abcdef"[c & 0xf];
}

std::string char_fault(char c, std::size_t index) {
    return "invalid character: expected a hexadecimal digit or `-`, found `" + shown(c) + "` at " +
           std::to_string(index + 1);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::size_t offset = 0;  // position of `body` within `text`, for fault positions
    std::string_view body = text;
    if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
    } else if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') {
            return std::unexpected(
                "invalid braces: expected the 36-character form between `{` and `}`");
        }
        body = text.substr(1, 36);
        offset = 1;
    } else if (text.size() != 32 && text.size() != 36) {
        return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                               std::to_string(text.size()));
    }

    std::array<std::uint8_t, 16> bytes{};
    if (body.size() == 32) {
        for (std::size_t i = 0; i < 32; ++i) {
            const int v = hex_value(body[i]);
            if (v < 0)
                return std::unexpected(char_fault(body[i], i + offset));
            // The first digit of a pair ends up in the high half: "4f" makes the byte 0x04, then
            // 0x4F. This relies on the bytes starting at zero.
            bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
        }
        return Uuid(bytes);
    }
    // 8-4-4-4-12
    static constexpr std::size_t hyphens[] = {8, 13, 18, 23};
    // Counts hex digits apart from the text index, since hyphens take up places but no bits: at
    // index 9 the digit count is 8, which selects byte 4.
    std::size_t digit = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const bool hyphen_place =
            i == hyphens[0] || i == hyphens[1] || i == hyphens[2] || i == hyphens[3];
        if (hyphen_place) {
            if (body[i] != '-') {
                return std::unexpected("invalid group: expected `-` at " +
                                       std::to_string(i + offset + 1) + ", found `" +
                                       shown(body[i]) + "`");
            }
            continue;
        }
        const int v = hex_value(body[i]);
        if (v < 0)
            return std::unexpected(char_fault(body[i], i + offset));
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | v);
        ++digit;
    }
    return Uuid(bytes);
}

Uuid Uuid::generate_v4() {
    // Straight from the system's entropy source: ids must not repeat across
    // threads or processes, which a seeded engine cannot promise.
    thread_local std::random_device source;
    std::array<std::uint8_t, 16> bytes{};
    for (int word = 0; word < 4; ++word) {
        const std::uint32_t r = source();
        for (int i = 0; i < 4; ++i)
            bytes[word * 4 + i] = static_cast<std::uint8_t>(r >> (i * 8));
    }
    // Overwrites the top bits with version 4 and, in byte 8, the RFC variant, leaving 122 random
    // bits. The third group therefore starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::array<char, 36> Uuid::chars() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, 36> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes land at text indexes 8, 13, 18 and 23, where parse() demands
        // them. With 32 digits they fill the array exactly, leaving no terminator.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = hex[bytes_[i] >> 4];
        out[at++] = hex[bytes_[i] & 0xf];
    }
    return out;
}

std::string Uuid::to_string() const {
    const std::array<char, 36> text = chars();
    return std::string(text.data(), text.size());
}

}  // namespace velnara::json
