#pragma once
// The credential store of the desktop session: the freedesktop Secret Service
// (for example the GNOME keyring) reached through libsecret. One item per key,
// found by its target name (key, ".", service name) and user name (the key),
// holding the secret as UTF-8 text ("text/plain") in the session's default
// collection; a secret an earlier version stored as UTF-16LE bytes is still
// read, and replaced by the UTF-8 form when the key is next stored.
// Calls are synchronous on the caller's thread; the store keeps nothing in
// memory between calls and takes no lock. Reading, storing or deleting a
// secret may ask the user to unlock the keyring; has_secret never does.

#include <string>
#include <string_view>

#include "services/credentials/credential_store.hpp"

namespace velnara::credentials {

// How items are filed in the Secret Service; items written by earlier runs
// are found again only while these stay the same.
inline constexpr std::string_view secret_service_schema_name = "com.velnara.desktop.Credential";
inline constexpr std::string_view secret_service_target_attribute = "target";
inline constexpr std::string_view secret_service_user_attribute = "user";
// Items stored as UTF-8 text carry this attribute with the value below;
// items an earlier version stored as UTF-16LE bytes have none.
inline constexpr std::string_view secret_service_encoding_attribute = "encoding";
inline constexpr std::string_view secret_service_utf8_encoding = "utf-8";

class SecretServiceCredentialStore final : public CredentialStore {
  public:
    explicit SecretServiceCredentialStore(
        std::string service_name = std::string(default_service_name));

    [[nodiscard]] std::expected<void, CredentialError> set_secret(std::string_view key,
                                                                  std::string_view secret) override;
    [[nodiscard]] std::expected<std::optional<SecretBuffer>, CredentialError> get_secret(
        std::string_view key) override;
    [[nodiscard]] std::expected<void, CredentialError> delete_secret(std::string_view key) override;
    [[nodiscard]] std::expected<bool, CredentialError> has_secret(std::string_view key) override;

    const std::string& service_name() const { return service_name_; }

  private:
    std::string service_name_;
};

}  // namespace velnara::credentials
