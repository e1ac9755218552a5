#pragma once
// The credential store: where the API key of each model profile is kept,
// outside the settings file. Code that needs a secret is given the
// CredentialStore interface; the process holds one implementation for its
// whole life.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/uuid.hpp"
#include "services/credentials/secret_buffer.hpp"

namespace velnara::credentials {

// Every kind becomes the same command error; the last two also tell the page
// why, so that it can say what to do about it.
enum class CredentialError : std::uint8_t {
    InvalidKey,   // the key fails validate_credential_id
    Unavailable,  // the store refused or failed, the secret was empty or too long,
                  // or a stored secret cannot be decoded
    NoService,    // nothing provides the store: no session bus, no provider, or no answer in time
    Locked,       // the store stayed locked: the user refused or dismissed the unlock
};

// The service name every stored credential is filed under.
inline constexpr std::string_view default_service_name = "Velnara";

// A stored secret is at most this many UTF-16 code units long, whatever form
// it is stored in.
inline constexpr std::size_t max_secret_utf16_units = 1280;

// The forms a secret is stored in. New secrets are UTF-8 text; secrets stored
// by earlier versions are UTF-16LE bytes, read as such until replaced.
enum class SecretEncoding : std::uint8_t { Utf8, Utf16le };

// 1 to 160 bytes of ASCII letters, digits, "-", "_", "." and ":".
bool validate_credential_id(std::string_view key);

// "model:" followed by the profile id in lower-case hyphenated form; also the
// profile's credentialId.
std::string model_credential_key(const json::Uuid& profile_id);

// What the store files a key under: the key, "." and the service name.
std::string credential_target_name(std::string_view key, std::string_view service_name);

// The stored form of a secret: UTF-8 text as UTF-16LE bytes without a
// terminator. Unavailable when the text is not UTF-8 or needs more than
// max_secret_utf16_units code units.
[[nodiscard]] std::expected<SecretBuffer, CredentialError> encode_secret_utf16le(
    std::string_view secret);

// Back from the stored form: Unavailable for an odd byte count or an unpaired
// surrogate.
[[nodiscard]] std::expected<SecretBuffer, CredentialError> decode_secret_utf16le(
    std::span<const std::uint8_t> blob);

// The stored form of a new secret: the UTF-8 text itself. Unavailable when it
// is not UTF-8 or needs more than max_secret_utf16_units code units.
[[nodiscard]] std::expected<SecretBuffer, CredentialError> encode_secret_utf8(
    std::string_view secret);

// A stored secret back as UTF-8 text, by the form it was stored in:
// Unavailable when the bytes are not of that form.
[[nodiscard]] std::expected<SecretBuffer, CredentialError> decode_stored_secret(
    std::span<const std::uint8_t> blob, SecretEncoding encoding);

// A secret handed in with a request: Unicode white space trimmed from both
// ends, or nothing when that leaves it empty. The given text is wiped.
std::optional<SecretBuffer> trim_request_credential(std::string& secret);

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // Replaces any secret stored under the key. An empty secret is Unavailable.
    [[nodiscard]] virtual std::expected<void, CredentialError> set_secret(
        std::string_view key, std::string_view secret) = 0;
    // The stored secret, or nothing when none is stored under the key.
    [[nodiscard]] virtual std::expected<std::optional<SecretBuffer>, CredentialError> get_secret(
        std::string_view key) = 0;
    // Removing a key under which nothing is stored succeeds.
    [[nodiscard]] virtual std::expected<void, CredentialError> delete_secret(
        std::string_view key) = 0;
    // Whether a secret is stored under the key, found without reading the
    // secret and without unlocking anything: it never asks the user and never
    // waits on the store for long, so settings reads can call it freely.
    [[nodiscard]] virtual std::expected<bool, CredentialError> has_secret(std::string_view key) = 0;
};

}  // namespace velnara::credentials
