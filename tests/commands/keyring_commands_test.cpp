// The commands over the real Secret Service. Run through
// tests/support/with_keyring.sh: a private session bus and a keyring daemon.
//
// A locked keyring: settings reads, the action list and a capture answer
// without asking the user to unlock it; only a call that uses the key asks.
// No Secret Service at all: the same reads answer, with no key to use.

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "command_host.hpp"
#include "services/credentials/secret_service_store.hpp"

extern char** environ;

namespace velnara::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view profile_id = "0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b";

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

GVariant* call_bus(GDBusConnection* bus, const char* destination, const char* path,
                   const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
    if (error)
        g_error_free(error);
    return reply;
}

// A session bus connection of its own, apart from the one GDBus shares; null
// (and the test failed) when there is none.
GDBusConnection* open_session_connection() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection, nullptr) << (error ? error->message : "");
    if (error)
        g_error_free(error);
    return connection;
}

// Watches the session bus for a request to unlock the keyring: the Secret
// Service's Unlock, a prompt being shown, or the keyring daemon calling its
// prompter. Messages reach the counters in the order the bus saw them, so a
// Ping sent after a call and seen here means everything that call caused
// has been seen too.
class PromptWatch {
  public:
    PromptWatch() {
        monitor_.reset(open_session_connection());
        if (!monitor_)
            return;
        filter_ = g_dbus_connection_add_filter(monitor_.get(), &PromptWatch::seen, this, nullptr);
        const char* rules[] = {
            "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
            "type='method_call',interface='org.freedesktop.Secret.Prompt'",
            "type='method_call',destination='org.gnome.keyring.SystemPrompter'",
            "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping'",
        };
        GVariant* reply = call_bus(monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                   g_variant_new("(^asu)", rules, 0u));
        if (reply)
            g_variant_unref(reply);
    }
    ~PromptWatch() {
        if (monitor_)
            g_dbus_connection_remove_filter(monitor_.get(), filter_);
    }

    // The unlock requests seen up to now.
    int prompts() {
        settle();
        return prompts_.load();
    }

  private:
    // Sends a Ping and waits until the monitor has seen it.
    void settle() {
        const int before = pings_.load();
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
            "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply)
            g_variant_unref(reply);
        if (error)
            g_error_free(error);
        g_object_unref(bus);
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(seen_.wait_for(lock, 30s, [&] { return pings_.load() > before; }));
    }

    static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
        auto* self = static_cast<PromptWatch*>(data);
        // Replies (to BecomeMonitor) and signals go on as usual.
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        {
            const std::string_view member = g_dbus_message_get_member(message) ?: "";
            const std::string_view interface = g_dbus_message_get_interface(message) ?: "";
            if (member == "Ping" && interface == "org.freedesktop.DBus.Peer") {
                std::lock_guard lock(self->mutex_);
                ++self->pings_;
                self->seen_.notify_all();
            } else {
                ++self->prompts_;
            }
        }
        // A monitor never answers: every call it sees stops here.
        g_object_unref(message);
        return nullptr;
    }

    std::unique_ptr<GDBusConnection, ObjectUnref> monitor_;
    guint filter_ = 0;
    std::atomic<int> prompts_{0};
    std::atomic<int> pings_{0};
    std::mutex mutex_;  // guards nothing but the wait on seen_
    std::condition_variable seen_;
};

// Locks the default collection, and makes any prompter the keyring daemon
// starts fail at once (no display to show it on), as a refused unlock would.
void lock_keyring() {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_NE(bus, nullptr);
    GVariantBuilder environment;
    g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&environment, "{ss}", "DISPLAY", "");
    g_variant_builder_add(&environment, "{ss}", "WAYLAND_DISPLAY", "");
    if (GVariant* r = call_bus(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "UpdateActivationEnvironment",
                               g_variant_new("(a{ss})", &environment)))
        g_variant_unref(r);

    GVariant* alias =
        call_bus(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    ASSERT_NE(alias, nullptr);
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    const char* objects[] = {collection, nullptr};
    GVariant* locked =
        call_bus(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", objects));
    g_variant_unref(alias);
    ASSERT_NE(locked, nullptr);
    g_variant_unref(locked);
}

std::string bearer_settings() {
    domain::AppSettings settings = domain::default_settings();
    domain::ModelProfile profile;
    profile.id = *json::Uuid::parse(profile_id);
    profile.name = "Keyring";
    // Never reached: every call here stops at the keyring.
    profile.endpoint = *endpoint::parse_chat_endpoint("http://127.0.0.1:9/v1");
    profile.model = "test-model";
    settings.models.push_back(profile);
    return domain::serialize_settings_file(settings);
}

std::string send_chat_args() {
    return R"({"request":{"requestId":"c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f",)"
           R"("sessionId":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","modelProfileId":")" +
           std::string(profile_id) +
           R"(","messages":[{"id":"5b0c8a57-3c1e-4d7a-9d7e-8c1f2a3b4c5d","role":"user",)"
           R"("content":[{"type":"text","text":"Hi"}],"displayContent":null,"hidden":false,)"
           R"("modelName":null,"createdAtMs":1}],"stream":true}})";
}

std::string credential_args() {
    return R"({"request":{"modelProfileId":")" + std::string(profile_id) +
           R"(","secret":"sk-keyring"}})";
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The reads a capture and a toolbar make, each timed.
void expect_reads_answer(CommandHost& app, std::string_view has_credential) {
    for (const char* command : {"get_settings", "list_actions", "capture_selection"}) {
        SCOPED_TRACE(command);
        const auto start = std::chrono::steady_clock::now();
        auto reply = app.call(command);
        // Answered at once: nothing here waits on the keyring (generous bound
        // for a loaded machine; the prompt watch is the proof of no unlock).
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_TRUE(reply.ok) << reply.text;
        if (std::string_view(command) == "get_settings") {
            EXPECT_TRUE(contains(reply.text, has_credential)) << reply.text;
        }
        if (std::string_view(command) == "capture_selection") {
            EXPECT_TRUE(contains(reply.text, R"("hello")")) << reply.text;
        }
    }
}

TEST(KeyringCommands, ALockedKeyringIsAskedOnlyWhenAKeyIsUsed) {
    if (std::getenv("VELNARA_TEST_NO_SECRET_SERVICE") != nullptr)
        GTEST_SKIP() << "needs the keyring";
    CommandHost app(false);
    app.credential_store = std::make_shared<credentials::SecretServiceCredentialStore>();
    app.start_up();
    write_file(app.settings_path(), bearer_settings());
    auto stored = app.call("set_model_credential", credential_args());
    ASSERT_TRUE(stored.ok) << stored.text;

    lock_keyring();
    PromptWatch watch;
    expect_reads_answer(app, R"("hasCredential":true)");
    // A save refreshes the flags the same way.
    auto saved = app.call("save_settings", R"({"settings":)" + bearer_settings() + "}");
    EXPECT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(watch.prompts(), 0);

    // Sending uses the key: the keyring is asked to unlock, which fails here.
    auto sent = app.call("send_chat", send_chat_args());
    EXPECT_FALSE(sent.ok);
    EXPECT_TRUE(contains(sent.text, "credentialUnavailable")) << sent.text;
    EXPECT_GT(watch.prompts(), 0);

    // Keeping or removing a key in a keyring that stayed locked fails, and
    // says why; the key stays as it was.
    for (const auto& [command, args] :
         {std::pair<std::string, std::string>{"set_model_credential", credential_args()},
          {"delete_model_credential",
           R"({"modelProfileId":")" + std::string(profile_id) + R"("})"}}) {
        auto failed = app.call(command, args);
        EXPECT_FALSE(failed.ok) << command;
        EXPECT_TRUE(contains(failed.text, R"("reason":"locked")")) << failed.text;
    }
    EXPECT_TRUE(contains(app.call("get_settings").text, R"("hasCredential":true)"));
}

// Owns the Secret Service's name on the bus and never answers a call to it,
// as a provider that hangs would.
class SilentProvider {
  public:
    SilentProvider() {
        bus_.reset(open_session_connection());
        if (!bus_)
            return;
        g_dbus_connection_add_filter(bus_.get(), &SilentProvider::drop_calls, nullptr, nullptr);
        GVariant* owned = call_bus(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "RequestName",
                                   g_variant_new("(su)", "org.freedesktop.secrets", 0u));
        if (owned)
            g_variant_unref(owned);
    }

  private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        g_object_unref(message);
        return nullptr;
    }

    std::unique_ptr<GDBusConnection, ObjectUnref> bus_;
};

// Runs only in the children started below, on a bus where nothing provides
// the Secret Service ("absent") or a provider never answers ("silent").
TEST(KeyringCommands, WithoutASecretServiceReadsStillAnswer) {
    const char* kind = std::getenv("VELNARA_TEST_NO_SECRET_SERVICE");
    if (kind == nullptr)
        GTEST_SKIP() << "run by WithoutSecretServiceChild";
    const bool silent = std::string_view(kind) == "silent";
    std::optional<SilentProvider> provider;
    if (silent)
        provider.emplace();
    CommandHost app(false);
    app.credential_store = std::make_shared<credentials::SecretServiceCredentialStore>();
    testing::internal::CaptureStderr();
    app.start_up();
    write_file(app.settings_path(), bearer_settings());
    const auto start = std::chrono::steady_clock::now();
    expect_reads_answer(app, R"("hasCredential":false)");
    expect_reads_answer(app, R"("hasCredential":false)");
    // A silent provider costs each read its short wait, not a D-Bus call's
    // 25 s (generous bound for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    if (!silent) {
        // Storing a key cannot work.
        auto stored = app.call("set_model_credential", credential_args());
        EXPECT_FALSE(stored.ok);
        EXPECT_TRUE(contains(stored.text, R"("reason":"noService")")) << stored.text;
    }
    // The hint is written once, however many reads found no keyring.
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string hint = "no Secret Service on the session bus";
    EXPECT_TRUE(contains(errors, hint)) << errors;
    EXPECT_EQ(errors.find(hint), errors.rfind(hint)) << errors;
}

TEST(KeyringCommands, WithoutSecretServiceChild) {
    if (std::getenv("VELNARA_TEST_NO_SECRET_SERVICE") != nullptr)
        GTEST_SKIP() << "the child itself";
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string bare_bus = "--config-file=" VELNARA_BARE_BUS_CONFIG;
    std::string filter = "--gtest_filter=KeyringCommands.WithoutASecretServiceReadsStillAnswer";
    std::string run_session = "dbus-run-session";
    std::string separator = "--";
    char* argv[] = {run_session.data(), bare_bus.data(), separator.data(),
                    program.data(),     filter.data(),   nullptr};
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS="))
            env_storage.emplace_back(*e);
    }
    for (const char* kind : {"absent", "silent"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> child_env = env_storage;
        child_env.emplace_back(std::string("VELNARA_TEST_NO_SECRET_SERVICE=") + kind);
        std::vector<char*> envp;
        for (auto& s : child_env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace velnara::test
