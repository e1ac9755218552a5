/*
 * Checks credential ids, builds the names secrets are filed under, and converts secrets between
 * UTF-8 and the two stored forms. Both encoders first measure the text in UTF-16 code units, so
 * one length limit holds whichever form is written. Decoding picks its path by the stored encoding
 * and checks the bytes before giving out text. Malformed or overlong input ends in Unavailable,
 * and results travel in SecretBuffer objects.
 */
#include "services/credentials/credential_store.hpp"

#include "text/text_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace velnara::credentials {

bool validate_credential_id(std::string_view key) {
    if (key.empty() || key.size() > 160)
        return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

std::string model_credential_key(const json::Uuid& profile_id) {
    return "model:" + profile_id.to_string();
}

std::string credential_target_name(std::string_view key, std::string_view service_name) {
    std::string target;
    target.reserve(key.size() + 1 + service_name.size());
    // A key may hold dots itself, so the first dot need not end it: "a.b" under "Velnara" becomes
    // "a.b.Velnara".
    target.append(key).append(".").append(service_name);
    return target;
}

namespace {

// Walks UTF-8 text; false at the first ill-formed sequence.
template <class F>
bool for_each_code_point(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence and makes c negative when it is ill-formed. By
        // then f has already run for the code points before it.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
        f(c);
    }
    return true;
}

// The secret's length in UTF-16 code units; Unavailable for text that is not
// valid UTF-8 or is longer than a stored secret may be.
std::expected<std::size_t, CredentialError> secret_utf16_units(std::string_view secret) {
    // A cheap bound before the walk: no code unit takes more than three bytes of UTF-8, so text
    // over 5120 bytes is certainly too long. The exact count follows below.
    if (secret.size() > 4 * max_secret_utf16_units)
        return std::unexpected(CredentialError::Unavailable);
    std::size_t units = 0;
    if (!for_each_code_point(secret, [&](UChar32 c) { units += U16_LENGTH(c); }))
        return std::unexpected(CredentialError::Unavailable);
    if (units > max_secret_utf16_units)
        return std::unexpected(CredentialError::Unavailable);
    return units;
}

}  // namespace

std::expected<SecretBuffer, CredentialError> encode_secret_utf16le(std::string_view secret) {
    const auto units = secret_utf16_units(secret);
    if (!units)
        return std::unexpected(units.error());

    // put() does not check bounds, so this size must match what the second walk writes: two bytes
    // per unit counted.
    SecretBuffer blob(*units * 2);
    auto out = blob.bytes();
    std::size_t at = 0;
    auto put = [&](std::uint16_t unit) {
        out[at++] = static_cast<std::uint8_t>(unit & 0xff);
        out[at++] = static_cast<std::uint8_t>(unit >> 8);
    };
    // The result can be ignored because the count above already walked the same text to its end.
    for_each_code_point(secret, [&](UChar32 c) {
        if (c <= 0xffff) {
            put(static_cast<std::uint16_t>(c));
        } else {
            // U+1F600 becomes D83D DE00, stored as the bytes 3D D8 00 DE.
            put(U16_LEAD(c));
            put(U16_TRAIL(c));
        }
    });
    return blob;
}

std::expected<SecretBuffer, CredentialError> decode_secret_utf16le(
    std::span<const std::uint8_t> blob) {
    if (blob.size() % 2 != 0)
        return std::unexpected(CredentialError::Unavailable);
    const std::size_t units = blob.size() / 2;
    auto unit_at = [&](std::size_t i) {
        return static_cast<std::uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
    };

    // First pass checks the pairs and sizes the output, so the secret is
    // written once into storage of its final size.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = unit_at(i);
        if (U16_IS_LEAD(u)) {
            // The bounds test comes first, so a lead surrogate in the last unit is refused without
            // reading past the blob.
            if (i + 1 >= units || !U16_IS_TRAIL(unit_at(i + 1)))
                return std::unexpected(CredentialError::Unavailable);
            bytes += 4;
            ++i;
        } else if (U16_IS_TRAIL(u)) {
            // Paired trails are skipped with their lead, so one met here stands alone.
            return std::unexpected(CredentialError::Unavailable);
        } else {
            bytes += U8_LENGTH(u);
        }
    }

    SecretBuffer text(bytes);
    auto* out = text.bytes().data();
    std::int32_t at = 0;
    const auto capacity = static_cast<std::int32_t>(bytes);
    for (std::size_t i = 0; i < units; ++i) {
        UChar32 c = unit_at(i);
        if (U16_IS_LEAD(c)) {
            // Reading i + 1 needs no check here, since the first pass refused every lead without a
            // trail.
            c = U16_GET_SUPPLEMENTARY(c, unit_at(i + 1));
            ++i;
        }
        [[maybe_unused]] UBool error = false;
        U8_APPEND(out, at, capacity, c, error);
    }
    return text;
}

std::expected<SecretBuffer, CredentialError> encode_secret_utf8(std::string_view secret) {
    // Only the check matters here, not the count: 1280 three-byte characters pass at 3840 bytes,
    // while 1281 ASCII letters fail.
    if (const auto units = secret_utf16_units(secret); !units)
        return std::unexpected(units.error());
    return SecretBuffer::copy_of(secret);
}

std::expected<SecretBuffer, CredentialError> decode_stored_secret(
    std::span<const std::uint8_t> blob, SecretEncoding encoding) {
    if (encoding == SecretEncoding::Utf16le)
        return decode_secret_utf16le(blob);
    const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
    if (!for_each_code_point(text, [](UChar32) {}))
        return std::unexpected(CredentialError::Unavailable);
    return SecretBuffer::copy_of(text);
}

std::optional<SecretBuffer> trim_request_credential(std::string& secret) {
    const std::string_view kept = text::trim_white_space(secret);
    std::optional<SecretBuffer> trimmed;
    if (!kept.empty())
        trimmed = SecretBuffer::copy_of(kept);
    // kept points into secret, so the wipe must follow the copy. It also runs when nothing but
    // white space was given.
    wipe_string(secret);
    return trimmed;
}

}  // namespace velnara::credentials
