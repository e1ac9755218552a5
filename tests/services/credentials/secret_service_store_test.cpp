// The Secret Service store against a real keyring daemon. Run through
// tests/support/with_keyring.sh, which gives the program a private session bus
// and an unlocked keyring.

#include "services/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "services/credentials/store_contract.hpp"

extern char** environ;

namespace velnara::credentials {
namespace {

// Writes an item the way another program using the same filing would.
void put_raw_item(const std::string& service, const std::string& key,
                  const std::vector<std::uint8_t>& blob) {
    SecretSchema schema{};
    schema.name = secret_service_schema_name.data();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {secret_service_target_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {secret_service_user_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    const std::string target = credential_target_name(key, service);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                         static_cast<gssize>(blob.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        &schema, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr, &error,
        secret_service_target_attribute.data(), target.c_str(),
        secret_service_user_attribute.data(), key.c_str(), nullptr);
    secret_value_unref(value);
    ASSERT_TRUE(ok) << (error ? error->message : "store failed");
    if (error)
        g_error_free(error);
}

struct SecretServiceBackend {
    static std::unique_ptr<CredentialStore> make(std::string service) {
        return std::make_unique<SecretServiceCredentialStore>(std::move(service));
    }
    static void put_blob(CredentialStore&, std::string service, std::string key,
                         std::vector<std::uint8_t> blob) {
        put_raw_item(service, key, blob);
    }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, CredentialStoreContract, SecretServiceBackend);
}

namespace {

struct FoundItem {
    std::string secret;
    std::string content_type;
    std::string encoding;  // the attribute; empty when absent
};

// Every item filed under the key, found by the filing attributes alone, as a
// keyring browser would.
std::vector<FoundItem> items_filed_under(std::string_view key) {
    SecretSchema schema{};
    schema.name = secret_service_schema_name.data();
    schema.attributes[0] = {secret_service_target_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {secret_service_user_attribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    const std::string target = std::string(key) + ".Velnara";
    GError* error = nullptr;
    GList* found = secret_password_search_sync(
        &schema,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                       SECRET_SEARCH_UNLOCK),
        nullptr, &error, "target", target.c_str(), "user", std::string(key).c_str(), nullptr);
    EXPECT_EQ(error, nullptr);
    std::vector<FoundItem> items;
    for (GList* at = found; at != nullptr; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        FoundItem out;
        SecretValue* value = secret_item_get_secret(item);
        if (value != nullptr) {
            gsize length = 0;
            const gchar* data = secret_value_get(value, &length);
            out.secret.assign(data, length);
            out.content_type = secret_value_get_content_type(value);
            secret_value_unref(value);
        }
        GHashTable* attributes = secret_item_get_attributes(item);
        if (const auto* encoding = static_cast<const char*>(
                g_hash_table_lookup(attributes, secret_service_encoding_attribute.data())))
            out.encoding = encoding;
        g_hash_table_unref(attributes);
        items.push_back(out);
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

TEST(SecretServiceStore, StoresUtf8TextUnderTheTargetAndUserNames) {
    SecretServiceCredentialStore store("Velnara");
    ASSERT_TRUE(store.set_secret(contract::key_a, "sk-filed \u5bc6").has_value());
    // Other keyring tools show the key as it was typed.
    const auto items = items_filed_under(contract::key_a);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "sk-filed \u5bc6");
    EXPECT_EQ(items[0].content_type, "text/plain");
    EXPECT_EQ(items[0].encoding, "utf-8");
    EXPECT_TRUE(store.delete_secret(contract::key_a).has_value());
    EXPECT_TRUE(items_filed_under(contract::key_a).empty());
}

// A key an earlier version stored as UTF-16LE bytes is still read, and is
// replaced by the UTF-8 form at its next save, leaving one item.
TEST(SecretServiceStore, ReadsAndReplacesAKeyStoredAsUtf16) {
    SecretServiceCredentialStore store("Velnara");
    // "sk-\u5bc6" as UTF-16LE, also valid UTF-8 bytes: only the attribute
    // can tell which form it is.
    put_raw_item("Velnara", std::string(contract::key_b), {'s', 0, 'k', 0, '-', 0, 0xc6, 0x5b});
    auto read = store.get_secret(contract::key_b);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->view(), "sk-\u5bc6");
    EXPECT_EQ(store.has_secret(contract::key_b), true);

    ASSERT_TRUE(store.set_secret(contract::key_b, "sk-new").has_value());
    const auto items = items_filed_under(contract::key_b);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "sk-new");
    EXPECT_EQ(items[0].encoding, "utf-8");
    EXPECT_EQ(store.get_secret(contract::key_b).value().value().view(), "sk-new");
    EXPECT_TRUE(store.delete_secret(contract::key_b).has_value());
}

// Runs only inside the children started below, where nothing provides the
// Secret Service: every operation fails, and standard error gets one line
// (once for the process) telling what to start.
TEST(SecretServiceStore, WithoutASecretServiceEveryOperationIsUnavailable) {
    if (std::getenv("VELNARA_TEST_NO_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "run by the WithoutSecretService children";
    SecretServiceCredentialStore store;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.set_secret(contract::key_a, "s").error(), CredentialError::NoService);
    EXPECT_EQ(store.get_secret(contract::key_a).error(), CredentialError::NoService);
    EXPECT_EQ(store.delete_secret(contract::key_a).error(), CredentialError::NoService);
    EXPECT_EQ(store.has_secret(contract::key_a).error(), CredentialError::NoService);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velnara: credential store failed: no Secret Service on the session bus "
              "(start gnome-keyring or another provider)\n");
    // Fails fast rather than waiting on a bus that is not there (generous bound).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// libsecret keeps its bus connection for the life of the process, so each
// case runs in a fresh process of this program: with no session bus at all,
// and on a session bus that can start no service (no keyring installed).
TEST(SecretServiceStore, WithoutSecretServiceChildren) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter =
        "--gtest_filter=SecretServiceStore.WithoutASecretServiceEveryOperationIsUnavailable";
    const std::string bare_bus = "--config-file=" VELNARA_BARE_BUS_CONFIG;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* bus_address;  // null: the one dbus-run-session gives
    };
    const Case cases[] = {
        {"no session bus", {program, filter}, "unix:path=/nonexistent/velnara-no-bus"},
        {"a bus without a provider",
         {"dbus-run-session", bare_bus, "--", program, filter},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env_storage;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
                entry.starts_with("VELNARA_TEST_NO_SECRET_SERVICE="))
                continue;
            env_storage.emplace_back(entry);
        }
        if (c.bus_address)
            env_storage.emplace_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + c.bus_address);
        env_storage.emplace_back("VELNARA_TEST_NO_SECRET_SERVICE=1");
        std::vector<char*> envp;
        for (auto& s : env_storage)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = c.argv;
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace velnara::credentials
