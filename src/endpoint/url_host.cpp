// Hosts of special URLs: IPv6 in brackets, otherwise a domain that goes through
// UTS 46 (ICU) and becomes an IPv4 address when it ends in a number.

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "endpoint/url_internal.hpp"

namespace velnara::endpoint::detail {

namespace {

// This lies above U+10FFFF, so no Unicode code point equals it and reading past the end can be
// told apart from real text.
constexpr char32_t eof = 0xFFFFFFFF;

bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for anything but a hex digit. The IPv4 number parser uses it for every radix and then
// compares the digit with the radix itself.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads pieces from left to right, with piece_index as the next free slot. A "::" only records
// where the gap stands; the pieces after it move to the end once the input is used up. A second
// "::", a ninth piece or any stray character gives nullopt.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };

    if (at(0) == ':') {
        if (at(1) != ':') {
            return std::nullopt;
        }
        // With "::" at the start, slot 0 belongs to the gap and stays zero, so the next piece goes
        // to slot 1.
        pointer += 2;
        compress = ++piece_index;
    }
    while (at(pointer) != eof) {
        if (piece_index == 8) {
            return std::nullopt;
        }
        // A colon where a piece should begin is the second one of "::", the first having been
        // consumed with the piece before it. The gap takes a slot of its own, so it stands for at
        // least one zero piece.
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four digits at most keep the value within 16 bits. A fifth digit is neither a colon nor
        // the end, so it is refused below.
        while (length < 4 && hex_value(at(pointer)) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece_index > 6) {
                return std::nullopt;
            }
            pointer -= length;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                if (!is_ascii_digit(at(pointer))) {
                    return std::nullopt;
                }
                std::optional<unsigned> ipv4_piece;
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;  // no leading zeros here
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                // Two bytes share a piece: the first moves up eight bits when the second arrives,
                // so piece_index advances only after the second and fourth numbers.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end, as in "1:", is refused; "1::" passes because its second
            // colon is handled at the top of the loop.
            if (at(pointer) == eof) {
                return std::nullopt;
            }
        } else if (at(pointer) != eof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }

    if (compress) {
        // Move the pieces after "::" to the end; the zeros fill the gap.
        int swaps = piece_index - *compress;
        piece_index = 7;
        // Works from the last piece backwards so that none is overwritten. "1::2:3" is stored as
        // 1, 0, 2, 3 with compress 2 and two swaps: slot 3 goes to 7, then slot 2 to 6, giving
        // 1:0:0:0:0:0:2:3.
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first of the longest runs of two or more zero pieces becomes "::".
    int compress = -1;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the earlier of two equal runs. 1:0:0:2:0:0:0:3 is written as "1:0:0:2::3".
    int longest = 1;
    for (int i = 0; i < 8;) {
        int end = i;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end == i ? i + 1 : end;
    }

    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (i == compress) {
            // The piece before the run has already written its colon, so one more completes the
            // "::"; a run at the start must write both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char digits[4];
        // Four characters hold the largest piece, ffff. to_chars adds neither leading zeros nor a
        // terminator, hence the append up to its end pointer.
        const auto end = std::to_chars(digits, digits + 4, address[i], 16).ptr;
        out.append(digits, end);
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// ---- IPv4 ----

// A number in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values
// stop growing at 2^32, which no address part may reach, so huge inputs cannot
// overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // A bare "0x" leaves no digits, skips the loop below and counts as 0.
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t ceiling = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char ch : text) {
        const int digit = hex_value(static_cast<unsigned char>(ch));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) {
            return std::nullopt;
        }
        value = std::min(value * radix + static_cast<unsigned>(digit), ceiling);
    }
    return value;
}

// Whether the host is meant as an IPv4 address: its last label (ignoring one
// trailing dot) is a number.
bool ends_in_a_number(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    const std::string_view last = host.substr(host.rfind('.') + 1);  // npos + 1 == 0
    // Checked apart from the parser below because "09" is all digits yet not valid octal. Such a
    // host must fail as an IPv4 address, not pass as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // One trailing dot is allowed, as in "1.2.3.4."; other empty parts make parse_ipv4_number
    // fail.
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Every part but the last is one byte; the last fills the remaining bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The limit is 256 with four parts and 2^32 with one, so a value held at the ceiling fails
    // too. "1.2.3" may have a last part up to 65535 and becomes 1.2.0.3.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

// ---- domains ----

struct IdnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Non-strict UTS 46 as browsers use it: no STD3 rules, no hyphen or DNS length
// checks (those errors are ignored below), Bidi and ContextJ checks on,
// nontransitional processing. Null when ICU cannot open it; every domain then fails.
const UIDNA* uts46() {
    // Opened on the first call, with initialisation that is thread-safe by the language, and then
    // shared by all callers. A failed open is kept as null and not tried again.
    static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, IdnaClose>(U_SUCCESS(status) ? p : nullptr);
    }();
    return idna.get();
}

constexpr std::uint32_t ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    // The size bound keeps the casts to int32_t below in range.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) {
        return std::nullopt;
    }
    std::string out(domain.size() + 16, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the full length it needs, so the next pass has a buffer that
        // fits. Status and info start afresh in each pass, since ICU functions do nothing when
        // handed a failed status.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // The status tells whether the call itself worked; problems found in the name are reported
        // only in info.errors, so both must be checked.
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

// Applied after IDNA, which without STD3 rules lets ASCII symbols through. They can come from
// percent-decoding, as "%2F" gives a slash, or from mapping, as a fullwidth percent sign becomes
// "%".
bool is_forbidden_domain_code_point(unsigned char c) {
    switch (c) {
        case ' ':
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case 0x7F:
            return true;
        default:
            return c <= 0x1F;
    }
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A "%" without two hex digits after
// it is kept, and parse_host then refuses the host because of it.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto hex_at = [&](std::size_t i) { return hex_value(static_cast<unsigned char>(in[i])); };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_at(i + 1) >= 0 && hex_at(i + 2) >= 0) {
            out += static_cast<char>(hex_at(i + 1) * 16 + hex_at(i + 2));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::u32string_view input) {
    if (input.starts_with(U'[')) {
        if (!input.ends_with(U']')) {
            return std::unexpected(UrlError::InvalidIpv6);
        }
        // The input has at least two characters here, since one cannot be both brackets. An empty
        // pair "[]" fails in parse_ipv6 for having no pieces.
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(UrlError::InvalidIpv6);
        }
        return serialize_ipv6(*address);
    }

    // Percent-decode the UTF-8 bytes, then read them back as UTF-8 with
    // ill-formed sequences as U+FFFD (which IDNA refuses).
    std::string bytes;
    for (char32_t c : input) {
        append_utf8(bytes, c);
    }
    std::string domain;
    for (char32_t c : decode_utf8(percent_decode(bytes))) {
        append_utf8(domain, c);
    }

    const auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) {
        return std::unexpected(UrlError::InvalidHost);
    }
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) {
            return std::unexpected(UrlError::InvalidHost);
        }
    }
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) {
            return std::unexpected(UrlError::InvalidIpv4);
        }
        return serialize_ipv4(*address);
    }
    return *ascii;
}

}  // namespace velnara::endpoint::detail
