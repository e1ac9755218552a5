#include "services/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "platform/failure_log.hpp"

namespace velnara::credentials {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = secret_service_schema_name.data();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {secret_service_target_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {secret_service_user_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Shown as the item's label in keyring managers: names the writer, never the secret.
constexpr const char* item_label = "Velnara model credential";

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The store's failure for a libsecret error. When nothing on the session bus
// provides the Secret Service (or there is no bus to ask), the user is also
// told on standard error what to start: the failure the pages show cannot say.
std::unexpected<CredentialError> unavailable(const GError* error) {
    const bool no_service =
        error != nullptr &&
        ((error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                            error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) ||
         error->domain == G_IO_ERROR ||  // no connection to a session bus
         error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR);  // autolaunch
    if (no_service) {
        platform::report_failure(
            "credential store",
            "no Secret Service on the session bus (start gnome-keyring or another provider)");
    }
    return std::unexpected(CredentialError::Unavailable);
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string service_name)
    : service_name_(std::move(service_name)) {}

std::expected<void, CredentialError> SecretServiceCredentialStore::set_secret(
    std::string_view key, std::string_view secret) {
    if (secret.empty())
        return std::unexpected(CredentialError::Unavailable);
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    auto blob = encode_secret_utf16le(secret);
    if (!blob)
        return std::unexpected(blob.error());

    const std::string target = credential_target_name(key, service_name_);
    const std::string user(key);
    // The value borrows the blob (no destroy function): the blob stays ours
    // and is wiped when it goes out of scope, after the value is gone.
    ValuePtr value(secret_value_new_full(reinterpret_cast<gchar*>(blob->bytes().data()),
                                         static_cast<gssize>(blob->size()),
                                         "application/octet-stream", nullptr));
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, item_label, value.get(), nullptr,
        &raw_error, secret_service_target_attribute.data(), target.c_str(),
        secret_service_user_attribute.data(), user.c_str(), nullptr);
    ErrorPtr error(raw_error);
    value.reset();
    if (!stored || error)
        return unavailable(error.get());
    return {};
}

std::expected<std::optional<SecretBuffer>, CredentialError>
SecretServiceCredentialStore::get_secret(std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    const std::string target = credential_target_name(key, service_name_);
    const std::string user(key);

    GError* raw_error = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(
        credential_schema(), nullptr, &raw_error, secret_service_target_attribute.data(),
        target.c_str(), secret_service_user_attribute.data(), user.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (error)
        return unavailable(error.get());
    // No error and no value: nothing is stored under the key.
    if (!value)
        return std::optional<SecretBuffer>{};

    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    auto text = decode_secret_utf16le({reinterpret_cast<const std::uint8_t*>(data), length});
    // The value is ours alone: zero its copy of the blob before it is freed.
    wipe_memory(const_cast<gchar*>(data), length);
    if (!text)
        return std::unexpected(text.error());
    return std::optional<SecretBuffer>(std::move(*text));
}

std::expected<void, CredentialError> SecretServiceCredentialStore::delete_secret(
    std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    const std::string target = credential_target_name(key, service_name_);
    const std::string user(key);

    GError* raw_error = nullptr;
    // FALSE without an error means nothing matched, which counts as deleted.
    secret_password_clear_sync(credential_schema(), nullptr, &raw_error,
                               secret_service_target_attribute.data(), target.c_str(),
                               secret_service_user_attribute.data(), user.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error)
        return unavailable(error.get());
    return {};
}

}  // namespace velnara::credentials
