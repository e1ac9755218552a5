/*
 * Turns JSON text, given directly or read from a file, into a DesktopScript or an error string.
 * The JSON reader fills the record from its field tables, then parse_desktop_script checks the
 * rules between members that those tables do not state.
 */
#include "capture/desktop/sim/script.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace velnara::desktop::sim {
namespace {

// Two digits make a byte, so "89504e47" passes and "895" does not; an empty string passes as no
// bytes.
bool valid_hex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return false;
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

std::expected<DesktopScript, std::string> parse_desktop_script(std::string_view json_text) {
    json::Result<DesktopScript> script = json::read_text<DesktopScript>(json_text);
    if (!script)
        return std::unexpected("desktop script: " + script.error().message);
    for (const ClipboardEntrySpec& entry : script->clipboard) {
        // Equal flags mean both members are present or both are missing.
        if (entry.format.has_value() == entry.name.has_value()) {
            return std::unexpected(std::string(
                "desktop script: a clipboard entry needs either \"format\" or \"name\""));
        }
        // Having neither is accepted, as in {"name": "Big", "size": 1048576}.
        if (entry.text && entry.hex) {
            return std::unexpected(
                std::string("desktop script: a clipboard entry has \"text\" or \"hex\", not both"));
        }
        if (entry.hex && !valid_hex(*entry.hex)) {
            return std::unexpected("desktop script: invalid hex \"" + *entry.hex + "\"");
        }
    }
    for (const FailureSpec& f : script->failures) {
        if (!f.code)
            continue;
        // Only the check matters here: the number is dropped and the script keeps the JSON value.
        auto code = parse_failure_code(*f.code);
        if (!code)
            return std::unexpected("desktop script: " + code.error());
    }
    return std::move(*script);
}

std::expected<DesktopScript, std::string> read_desktop_script_file(
    const std::filesystem::path& path) {
    // Binary mode hands the parser the file's bytes without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("desktop script: cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected("desktop script: cannot read " + path.string());
    return parse_desktop_script(text.str());
}

std::expected<std::uint32_t, std::string> parse_failure_code(const json::Value& code) {
    if (code.is_number()) {
        const json::Number& n = code.as_number();
        if (n.kind == json::Number::Kind::UnsignedInt && n.u <= 0xFFFF'FFFFu)
            return static_cast<std::uint32_t>(n.u);
        return std::unexpected("failure code out of range");
    }
    if (!code.is_string())
        return std::unexpected("failure code must be a string or a number");
    std::string_view text = code.as_string();
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not accept a "0x" prefix itself, even in base 16.
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses a bare "0x", trailing characters as in "5x", and values over 32 bits such as
    // "4294967296".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected("invalid failure code \"" + code.as_string() + "\"");
    }
    return value;
}

}  // namespace velnara::desktop::sim
