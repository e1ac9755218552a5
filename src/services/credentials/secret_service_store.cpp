#include "services/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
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

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Whether an error says that nothing answered for the Secret Service: no
// session bus (or none that could be started), no provider on it and none to
// start, or no reply in time.
bool no_service(const GError* error) {
    if (error == nullptr)
        return false;
    if (error->domain == G_IO_ERROR)  // no connection to a session bus, or no reply in time
        return error->code != G_IO_ERROR_CANCELLED;
    if (error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR)  // autolaunch
        return true;
    if (error->domain != G_DBUS_ERROR)
        return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

// The store's failure for a libsecret or D-Bus error. When nothing provides
// the Secret Service, standard error is told once per process what to start.
std::unexpected<CredentialError> failure(const GError* error) {
    if (no_service(error)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            platform::report_failure(
                "credential store",
                "no Secret Service on the session bus (start gnome-keyring or another provider)");
        }
        return std::unexpected(CredentialError::NoService);
    }
    // A collection that stayed locked: the unlock was refused or dismissed.
    if (error != nullptr &&
        ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
        return std::unexpected(CredentialError::Locked);
    return std::unexpected(CredentialError::Unavailable);
}

// An existence check answers from the items' attributes, which a locked
// keyring shows too; a provider that takes longer than this is counted as
// absent, so that no settings read waits on it.
constexpr gint existence_check_timeout_ms = 1000;

// Whether any item of this program's schema is filed under the target and
// user, asked with the Secret Service's own search, which never unlocks.
std::expected<bool, CredentialError> item_exists(const std::string& target,
                                                 const std::string& user) {
    GError* raw_error = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus)
        return failure(error.get());

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // libsecret files every item with its schema's name under this attribute.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", secret_service_schema_name.data());
    g_variant_builder_add(&attributes, "{ss}", secret_service_target_attribute.data(),
                          target.c_str());
    g_variant_builder_add(&attributes, "{ss}", secret_service_user_attribute.data(), user.c_str());
    raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, existence_check_timeout_ms, nullptr,
        &raw_error));
    error.reset(raw_error);
    if (!reply)
        return failure(error.get());
    VariantPtr unlocked(g_variant_get_child_value(reply.get(), 0));
    VariantPtr locked(g_variant_get_child_value(reply.get(), 1));
    return g_variant_n_children(unlocked.get()) + g_variant_n_children(locked.get()) > 0;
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
        return failure(error.get());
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
        return failure(error.get());
    // No error and no value: nothing is stored under the key, or the item
    // stayed locked because the unlock was refused.
    if (!value) {
        auto exists = item_exists(target, user);
        if (!exists)
            return std::unexpected(exists.error());
        if (*exists)
            return std::unexpected(CredentialError::Locked);
        return std::optional<SecretBuffer>{};
    }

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
    // FALSE without an error means nothing was deleted: nothing matched, or
    // what matched stayed locked, which the search below tells apart.
    const gboolean deleted = secret_password_clear_sync(
        credential_schema(), nullptr, &raw_error, secret_service_target_attribute.data(),
        target.c_str(), secret_service_user_attribute.data(), user.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error)
        return failure(error.get());
    if (!deleted) {
        auto exists = item_exists(target, user);
        if (!exists)
            return std::unexpected(exists.error());
        if (*exists)
            return std::unexpected(CredentialError::Locked);
    }
    return {};
}

std::expected<bool, CredentialError> SecretServiceCredentialStore::has_secret(
    std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    return item_exists(credential_target_name(key, service_name_), std::string(key));
}

}  // namespace velnara::credentials
