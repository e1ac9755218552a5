#include "services/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
        s.attributes[2] = {secret_service_encoding_attribute.data(),
                           SECRET_SCHEMA_ATTRIBUTE_STRING};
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

constexpr const char* secret_service_bus_name = "org.freedesktop.secrets";

// The items of this program's schema filed under the target and user (only
// those stored as UTF-8 text, with `utf8_only`), found by the Secret
// Service's own search, which never unlocks: unlocked ones, then locked ones.
struct FoundItems {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
};

std::expected<FoundItems, CredentialError> find_items(GDBusConnection* bus,
                                                      const std::string& target,
                                                      const std::string& user, bool utf8_only) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // libsecret files every item with its schema's name under this attribute.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", secret_service_schema_name.data());
    g_variant_builder_add(&attributes, "{ss}", secret_service_target_attribute.data(),
                          target.c_str());
    g_variant_builder_add(&attributes, "{ss}", secret_service_user_attribute.data(), user.c_str());
    if (utf8_only)
        g_variant_builder_add(&attributes, "{ss}", secret_service_encoding_attribute.data(),
                              secret_service_utf8_encoding.data());
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, secret_service_bus_name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
        G_DBUS_CALL_FLAGS_NONE, existence_check_timeout_ms, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply)
        return failure(error.get());
    FoundItems found;
    for (const auto& [index, list] : {std::pair{0, &found.unlocked}, std::pair{1, &found.locked}}) {
        VariantPtr paths(g_variant_get_child_value(reply.get(), index));
        GVariantIter iter;
        g_variant_iter_init(&iter, paths.get());
        const gchar* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path))
            list->emplace_back(path);
    }
    return found;
}

std::expected<ConnectionPtr, CredentialError> session_bus() {
    GError* raw_error = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus)
        return failure(error.get());
    return bus;
}

std::expected<bool, CredentialError> item_exists(const std::string& target, const std::string& user,
                                                 bool utf8_only) {
    auto bus = session_bus();
    if (!bus)
        return std::unexpected(bus.error());
    auto found = find_items(bus->get(), target, user, utf8_only);
    if (!found)
        return std::unexpected(found.error());
    return !found->empty();
}

// Removes the items an earlier version stored under the target and user as
// UTF-16LE bytes, once the UTF-8 item has taken their place. Only unlocked
// items are touched and nothing is asked of the user; an item left behind is
// harmless, as the UTF-8 one is read first.
void remove_earlier_forms(const std::string& target, const std::string& user) {
    auto bus = session_bus();
    if (!bus)
        return;
    auto found = find_items(bus->get(), target, user, false);
    if (!found)
        return;
    for (const std::string& path : found->unlocked) {
        VariantPtr reply(g_dbus_connection_call_sync(
            bus->get(), secret_service_bus_name, path.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        if (!reply)
            continue;
        VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
        VariantPtr attributes(g_variant_get_variant(boxed.get()));
        const gchar* encoding = nullptr;
        if (!g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")) ||
            (g_variant_lookup(attributes.get(), secret_service_encoding_attribute.data(), "&s",
                              &encoding) &&
             std::string_view(encoding) == secret_service_utf8_encoding))
            continue;
        VariantPtr deleted(g_dbus_connection_call_sync(
            bus->get(), secret_service_bus_name, path.c_str(), "org.freedesktop.Secret.Item",
            "Delete", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr));
    }
}

// A libsecret look-up of the item filed under the target and user, and of
// the encoding attribute when one is given. It unlocks what it finds, which
// may ask the user.
std::expected<ValuePtr, CredentialError> look_up(const std::string& target, const std::string& user,
                                                 const char* encoding) {
    GError* raw_error = nullptr;
    ValuePtr value(
        encoding != nullptr
            ? secret_password_lookup_binary_sync(
                  credential_schema(), nullptr, &raw_error, secret_service_target_attribute.data(),
                  target.c_str(), secret_service_user_attribute.data(), user.c_str(),
                  secret_service_encoding_attribute.data(), encoding, nullptr)
            : secret_password_lookup_binary_sync(
                  credential_schema(), nullptr, &raw_error, secret_service_target_attribute.data(),
                  target.c_str(), secret_service_user_attribute.data(), user.c_str(), nullptr));
    ErrorPtr error(raw_error);
    if (error)
        return failure(error.get());
    return value;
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
    auto blob = encode_secret_utf8(secret);
    if (!blob)
        return std::unexpected(blob.error());

    const std::string target = credential_target_name(key, service_name_);
    const std::string user(key);
    // The value borrows the blob (no destroy function): the blob stays ours
    // and is wiped when it goes out of scope, after the value is gone.
    ValuePtr value(secret_value_new_full(reinterpret_cast<gchar*>(blob->bytes().data()),
                                         static_cast<gssize>(blob->size()), "text/plain", nullptr));
    GError* raw_error = nullptr;
    // The encoding attribute records the form: some keyrings keep no
    // content type (the GNOME keyring answers "text/plain" for every item),
    // and the bytes alone cannot tell UTF-8 from UTF-16LE for certain.
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, item_label, value.get(), nullptr,
        &raw_error, secret_service_target_attribute.data(), target.c_str(),
        secret_service_user_attribute.data(), user.c_str(),
        secret_service_encoding_attribute.data(), secret_service_utf8_encoding.data(), nullptr);
    ErrorPtr error(raw_error);
    value.reset();
    if (!stored || error)
        return failure(error.get());
    remove_earlier_forms(target, user);
    return {};
}

std::expected<std::optional<SecretBuffer>, CredentialError>
SecretServiceCredentialStore::get_secret(std::string_view key) {
    if (!validate_credential_id(key))
        return std::unexpected(CredentialError::InvalidKey);
    const std::string target = credential_target_name(key, service_name_);
    const std::string user(key);

    // A key stored as UTF-8 text comes first; one an earlier version stored
    // as UTF-16LE bytes (no encoding attribute) is read only when there is
    // none, so the user is asked to unlock at most once.
    SecretEncoding encoding = SecretEncoding::Utf8;
    auto value = look_up(target, user, secret_service_utf8_encoding.data());
    if (!value)
        return std::unexpected(value.error());
    if (!*value) {
        // No UTF-8 item, or one that stayed locked because the unlock was
        // refused: the search tells them apart without asking again.
        auto exists = item_exists(target, user, true);
        if (!exists)
            return std::unexpected(exists.error());
        if (*exists)
            return std::unexpected(CredentialError::Locked);
        encoding = SecretEncoding::Utf16le;
        value = look_up(target, user, nullptr);
        if (!value)
            return std::unexpected(value.error());
    }
    if (!*value) {
        auto exists = item_exists(target, user, false);
        if (!exists)
            return std::unexpected(exists.error());
        if (*exists)
            return std::unexpected(CredentialError::Locked);
        return std::optional<SecretBuffer>{};
    }

    gsize length = 0;
    const gchar* data = secret_value_get(value->get(), &length);
    auto text =
        decode_stored_secret({reinterpret_cast<const std::uint8_t*>(data), length}, encoding);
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
        auto exists = item_exists(target, user, false);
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
    return item_exists(credential_target_name(key, service_name_), std::string(key), false);
}

}  // namespace velnara::credentials
