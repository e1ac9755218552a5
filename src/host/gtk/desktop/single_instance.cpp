/*
 * Decides whether this process is the session's first copy or a second one, and carries a second
 * copy's request to the first. acquire tries the session bus, then a file lock when the bus is out
 * of reach or the name request gets no answer; the outcome is a role and the guard that decided
 * it. An activation call arrives in handle_call, which answers it and then runs the stored
 * callback. release gives back whichever guard is held.
 */
#include "host/gtk/desktop/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velnara::host::gtk {
namespace {

// The same name stands in the XML below; the two must agree, or a second copy's call finds no such
// interface.
constexpr const char* activation_interface = "com.velnara.desktop.Instance";
constexpr const char* activation_xml =
    "<node><interface name='com.velnara.desktop.Instance'>"
    "<method name='Activate'/>"
    "</interface></node>";
constexpr int activation_timeout_ms = 10'000;

// RequestName's flag and answers.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

}  // namespace

// The bus holds a raw pointer to this object as the method's user data, so its address must not
// change while object_id is set. Living behind a unique_ptr, it stays put when the SingleInstance
// is moved.
struct SingleInstance::Impl {
    InstanceOptions options;
    // These defaults stand when neither guard can be had: the copy counts as the first, guarded by
    // nothing.
    InstanceRole role = InstanceRole::First;
    InstanceGuard guard = InstanceGuard::None;
    GDBusConnection* bus = nullptr;
    guint object_id = 0;
    bool owns_name = false;
    int lock_fd = -1;
    std::function<void()> on_activate;

    ~Impl() {
        // Comes before the unref, because giving back the name and the object still needs the
        // connection.
        release();
        if (bus)
            g_object_unref(bus);
    }

    static void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Answered before the callback runs, so the calling copy does not wait for the window
        // work. This also uses up the invocation, which must not be touched afterwards.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "Activate") == 0 && self->on_activate) {
            try {
                self->on_activate();
            } catch (...) {
                // Nothing may unwind into the bus dispatch.
            }
        }
    }

    bool try_bus() {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            return false;
        // The method is served before the name is ours, so a second start
        // that sees the name can always call it.
        static const GDBusInterfaceVTable vtable{handle_call, nullptr, nullptr, {}};
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(activation_xml, nullptr);
        object_id = g_dbus_connection_register_object(
            bus, options.object_path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);

        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", options.bus_name.c_str(), do_not_queue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // The object goes but the connection is kept until destruction. guard is still None here,
        // so the lock can decide.
        if (!answer) {
            unregister_object();
            return false;
        }
        guint32 code = 0;
        g_variant_get(answer, "(u)", &code);
        g_variant_unref(answer);
        guard = InstanceGuard::Bus;
        // With queueing refused, the answer left over is 3, the name belongs to another
        // connection, which makes this copy the second.
        if (code == primary_owner || code == already_owner) {
            owns_name = true;
            role = InstanceRole::First;
        } else {
            role = InstanceRole::Second;
            // A second copy receives no activations, so it stops serving the method.
            unregister_object();
        }
        return true;
    }

    void try_lock() {
        std::string directory = options.lock_directory;
        if (directory.empty()) {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            // A relative or unset directory means no lock at all, and the defaults stay.
            if (!runtime || runtime[0] != '/')
                return;
            directory = runtime;
        }
        // With "/run/user/1000" and the default name this gives
        // "/run/user/1000/com.velnara.desktop.lock". The file is never deleted: what counts is the
        // lock on it, not its existence.
        const std::string path = directory + "/" + options.bus_name + ".lock";
        // Close-on-exec: a restarted process must not inherit the lock.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_fd = fd;
            guard = InstanceGuard::Lock;
            role = InstanceRole::First;
            return;
        }
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        // Another error says nothing about a running copy, so role and guard keep their defaults.
        if (error == EWOULDBLOCK) {
            guard = InstanceGuard::Lock;
            role = InstanceRole::Second;
        }
    }

    void unregister_object() {
        if (object_id != 0) {
            g_dbus_connection_unregister_object(bus, object_id);
            object_id = 0;
        }
    }

    // Each part resets its own marker (object_id, owns_name, lock_fd), so a second call does
    // nothing. role and guard keep their values and still tell how the start was decided.
    void release() {
        unregister_object();
        if (owns_name) {
            // Synchronous, so the name is free before a restart replaces us.
            GVariant* answer = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", options.bus_name.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (answer)
                g_variant_unref(answer);
            owns_name = false;
        }
        if (lock_fd >= 0) {
            close(lock_fd);  // closing the only descriptor drops the lock
            lock_fd = -1;
        }
    }
};

SingleInstance SingleInstance::acquire(InstanceOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    // The lock is not tried once the bus has answered, even when the answer was Second.
    if (!impl->try_bus())
        impl->try_lock();
    return SingleInstance(std::move(impl));
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

InstanceRole SingleInstance::role() const {
    return impl_->role;
}
InstanceGuard SingleInstance::guard() const {
    return impl_->guard;
}

void SingleInstance::set_on_activate(std::function<void()> on_activate) {
    impl_->on_activate = std::move(on_activate);
}

std::expected<void, DesktopError> SingleInstance::activate_first() const {
    // A second copy found through the lock ends here too, as a lock file carries no messages.
    if (impl_->guard != InstanceGuard::Bus || !impl_->bus)
        return std::unexpected(DesktopError{"the running copy cannot be reached"});
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        impl_->bus, impl_->options.bus_name.c_str(), impl_->options.object_path.c_str(),
        activation_interface, "Activate", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        activation_timeout_ms, nullptr, &error);
    if (!answer) {
        DesktopError failure{error ? error->message : "the running copy did not answer"};
        if (error)
            g_error_free(error);
        return std::unexpected(std::move(failure));
    }
    g_variant_unref(answer);
    return {};
}

void SingleInstance::release() {
    if (impl_)
        impl_->release();
}

}  // namespace velnara::host::gtk
