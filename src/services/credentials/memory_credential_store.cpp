/*
 * Keeps encoded secrets in a mutex-guarded map beside an optional forced failure, which the four
 * credential operations report in place of their result. Those operations check the key before
 * locking, so a malformed key gives InvalidKey even while a failure is set. Secrets are encoded on
 * the way in and decoded by the encoding saved with their bytes. put_blob, encoding_of and
 * contains skip both the key check and the forced failure, so state can be arranged and inspected
 * while the store is failing.
 */
#include "services/credentials/memory_credential_store.hpp"

namespace velnara::credentials {

MemoryCredentialStore::~MemoryCredentialStore() = default;

std::expected<void, CredentialError> MemoryCredentialStore::set_secret(std::string_view key,
                                                                       std::string_view secret) {
    // Tested before the key, so an empty secret under a malformed key gives Unavailable, not
    // InvalidKey.
    if (secret.empty())
        return std::unexpected(CredentialError::Unavailable);
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    auto blob = encode_secret_utf8(secret);
    if (!blob)
        return std::unexpected(blob.error());
    std::lock_guard lock(mutex_);
    if (failure_)
        return std::unexpected(*failure_);
    // Replaces bytes and encoding together: an entry put in as Utf16le becomes Utf8 here.
    blobs_.insert_or_assign(std::string(key), Stored{std::move(*blob), SecretEncoding::Utf8});
    return {};
}

std::expected<std::optional<SecretBuffer>, CredentialError> MemoryCredentialStore::get_secret(
    std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so forced failures and absent keys count, but malformed
    // keys do not.
    ++get_count_;
    if (failure_)
        return std::unexpected(*failure_);
    auto it = blobs_.find(key);
    if (it == blobs_.end())
        return std::optional<SecretBuffer>{};
    // Decoding reads the map's own bytes, so the lock must still be held.
    auto text = decode_stored_secret(it->second.blob.bytes(), it->second.encoding);
    if (!text)
        return std::unexpected(text.error());
    return std::optional<SecretBuffer>(std::move(*text));
}

std::expected<void, CredentialError> MemoryCredentialStore::delete_secret(std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    std::lock_guard lock(mutex_);
    if (failure_)
        return std::unexpected(*failure_);
    // Deleting an absent key succeeds.
    if (auto it = blobs_.find(key); it != blobs_.end())
        blobs_.erase(it);
    return {};
}

std::expected<bool, CredentialError> MemoryCredentialStore::has_secret(std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    std::lock_guard lock(mutex_);
    if (failure_)
        return std::unexpected(*failure_);
    return blobs_.find(key) != blobs_.end();
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
    // Passing false also clears a failure of another kind set through fail_with.
    fail_with(unavailable ? std::optional(CredentialError::Unavailable) : std::nullopt);
}

void MemoryCredentialStore::fail_with(std::optional<CredentialError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
}

void MemoryCredentialStore::put_blob(std::string_view key, std::span<const std::uint8_t> blob,
                                     SecretEncoding encoding) {
    std::lock_guard lock(mutex_);
    blobs_.insert_or_assign(
        std::string(key),
        Stored{SecretBuffer::copy_of({reinterpret_cast<const char*>(blob.data()), blob.size()}),
               encoding});
}

std::optional<SecretEncoding> MemoryCredentialStore::encoding_of(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(key);
    if (it == blobs_.end())
        return std::nullopt;
    return it->second.encoding;
}

bool MemoryCredentialStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return blobs_.find(key) != blobs_.end();
}

std::size_t MemoryCredentialStore::get_count() const {
    std::lock_guard lock(mutex_);
    return get_count_;
}

}  // namespace velnara::credentials
