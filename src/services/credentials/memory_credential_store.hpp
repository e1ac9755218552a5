#pragma once
// A credential store held in memory, for tests and benchmarks. It keeps the
// same stored forms (UTF-8 text, or UTF-16LE bytes written by an earlier
// version, with the same size limit) and the same reading rules as the Secret
// Service store, and can be told to fail or be given a stored blob directly.

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "services/credentials/credential_store.hpp"

namespace velnara::credentials {

class MemoryCredentialStore final : public CredentialStore {
  public:
    MemoryCredentialStore() = default;
    ~MemoryCredentialStore() override;

    [[nodiscard]] std::expected<void, CredentialError> set_secret(std::string_view key,
                                                                  std::string_view secret) override;
    [[nodiscard]] std::expected<std::optional<SecretBuffer>, CredentialError> get_secret(
        std::string_view key) override;
    [[nodiscard]] std::expected<void, CredentialError> delete_secret(std::string_view key) override;
    [[nodiscard]] std::expected<bool, CredentialError> has_secret(std::string_view key) override;

    // While set, every operation with a valid key fails with Unavailable.
    void set_unavailable(bool unavailable);
    // While set, every operation with a valid key fails with this kind.
    void fail_with(std::optional<CredentialError> failure);
    // Stores raw bytes under the key, bypassing the encoding, as an earlier
    // version's UTF-16LE form unless told otherwise (for corrupt blobs).
    void put_blob(std::string_view key, std::span<const std::uint8_t> blob,
                  SecretEncoding encoding = SecretEncoding::Utf16le);
    // The form the secret under the key is stored in, if there is one.
    std::optional<SecretEncoding> encoding_of(std::string_view key) const;
    bool contains(std::string_view key) const;
    // How many times get_secret was called.
    std::size_t get_count() const;

  private:
    mutable std::mutex mutex_;
    struct Stored {
        SecretBuffer blob;
        SecretEncoding encoding;
    };
    std::map<std::string, Stored, std::less<>> blobs_;
    std::optional<CredentialError> failure_;
    std::size_t get_count_ = 0;
};

}  // namespace velnara::credentials
