// A GTK program that also captures, as the desktop program does: its own
// windows answer accessibility clients from the start and while captures of
// another application run, and neither disturbs the other.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/desktop/x11/fixture_app.hpp"
#include "capture/desktop/x11/x11_desktop.hpp"
#include "capture/uia_worker.hpp"

namespace velnara {
namespace {

using namespace std::chrono_literals;

// An accessibility client of the test's own, over a connection of its own.
class Client {
  public:
    // Connects in two steps: the session bus is asked where the accessibility bus listens, then a
    // connection to that address is opened. Any failure on the way leaves bus_ null, so
    // connected() has to be checked before names_of(), which passes bus_ to every call unchecked.
    Client() {
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!session)
            return;
        GVariant* reply = g_dbus_connection_call_sync(
            session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // The session connection is shared by the whole process, so only this reference is dropped
        // and the connection is not closed.
        g_object_unref(session);
        if (!reply)
            return;
        const char* address = nullptr;
        // "&s" lends a pointer into the reply instead of copying, so the reply must stay alive
        // until the connection below has been made.
        g_variant_get(reply, "(&s)", &address);
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_variant_unref(reply);
    }
    // Unlike the shared session connection, this one belongs to the client alone and is closed
    // before its reference goes.
    ~Client() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool connected() const { return bus_ != nullptr; }

    // An object's address: its owner's bus name and its path there. Both are needed, because a
    // path is unique only within one bus name.
    struct Ref {
        std::string name, path;
    };

    // The names of the accessible objects of process `pid`, breadth first
    // from its application; nothing when it does not answer.
    std::vector<std::string> names_of(pid_t pid) {
        std::vector<std::string> out;
        for (const Ref& app :
             children(Ref{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
            // The bus itself tells which process owns the application's connection. A failed call
            // leaves `found` at 0, which matches no program's pid, so that application is passed
            // over.
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", app.name.c_str()),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            guint32 found = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &found);
                g_variant_unref(reply);
            }
            if (found != static_cast<guint32>(pid))
                continue;
            std::vector<Ref> queue{app};
            // Indexes are used because push_back may move the queue's storage. The limit counts
            // visited objects, not queued ones: after index 199 the walk stops, which also ends it
            // should objects refer back to one another.
            for (std::size_t i = 0; i < queue.size() && i < 200; ++i) {
                if (auto name = property_string(queue[i], "Name"))
                    out.push_back(*name);
                for (Ref& child : children(queue[i]))
                    queue.push_back(std::move(child));
            }
        }
        return out;
    }

  private:
    // A failed call and an object without children both give an empty list, so a walk goes on past
    // an object that does not answer.
    std::vector<Ref> children(const Ref& of) {
        std::vector<Ref> out;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, of.name.c_str(), of.path.c_str(), "org.a11y.atspi.Accessible", "GetChildren",
            nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply)
            return out;
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(a(so))", &items);
        const char* name = nullptr;
        const char* path = nullptr;
        // The two strings are borrowed from the reply; Ref copies them before the reply is
        // released.
        while (g_variant_iter_next(items, "(&s&o)", &name, &path))
            out.push_back(Ref{name, path});
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return out;
    }

    std::optional<std::string> property_string(const Ref& of, const char* property) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, of.name.c_str(), of.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.atspi.Accessible", property), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply)
            return std::nullopt;
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference to the inner value, so the value and the reply are
        // each released.
        g_variant_get(reply, "(v)", &value);
        std::optional<std::string> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

    GDBusConnection* bus_ = nullptr;
};

bool contains(const std::vector<std::string>& names, const std::string& wanted) {
    return std::find(names.begin(), names.end(), wanted) != names.end();
}

// Runs the main loop, as the program's main thread does, until `done`.
void serve_until(const std::atomic<bool>& done) {
    // The iteration must not block: with no event pending it would wait and miss `done` being set
    // by another thread. The short sleep keeps the loop from spinning.
    while (!done)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(2ms);
}

TEST(OwnAccessibility, OwnWindowAnswersFromTheStartAndWhileCapturesRun) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Own window");
    gtk_container_add(GTK_CONTAINER(window), gtk_button_new_with_label("Own button"));
    gtk_widget_show_all(window);

    // The capture's desktop starts after the toolkit, as in the program.
    auto made = desktop::x11::make_x11_desktop();
    ASSERT_TRUE(made) << made.error().message;
    desktop::Desktop desktop = std::move(*made);
    capture::UiaWorker worker(desktop, getpid());
    ASSERT_TRUE(worker.init());

    Client client;
    ASSERT_TRUE(client.connected());

    // Right after start, before any capture.
    {
        // `listed` can be a plain bool because this thread reads it only after the join.
        std::atomic<bool> done = false;
        bool listed = false;
        // The client's calls block until answered, and this program's window is answered from the
        // main loop, so they run on a second thread while this one serves. The deadline is checked
        // between walks, not within one.
        std::jthread asker([&] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!listed && std::chrono::steady_clock::now() < deadline) {
                listed = contains(client.names_of(getpid()), "Own button");
                if (!listed)
                    std::this_thread::sleep_for(100ms);
            }
            // Set on a timeout too, otherwise serve_until would never return.
            done = true;
        });
        serve_until(done);
        asker.join();
        EXPECT_TRUE(listed) << "the program's own window did not answer before a capture";
    }

    // Captures of another application, one after another, while the client
    // keeps asking the program's window and the main loop serves it.
    testing::FixtureApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_EQ(app.ask("focus entry"), "ok");
    // The keys sent below go to whichever window has the focus, so the fixture's window should be
    // in front first.
    const auto front_deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < front_deadline) {
        const auto front = desktop.windows->get_foreground_window();
        if (front && desktop.windows->get_window_thread_process_id(front).process_id ==
                         static_cast<desktop::ProcessId>(app.pid()))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // End, then shift+Home, selects the entry's line back to its start, giving the captures text
    // to find.
    ASSERT_EQ(std::system("xdotool key --delay 30 End shift+Home"), 0);

    // The flags form a chain: the capturer ends the asker, and the asker ends the main loop. Were
    // the loop to stop at captures_done, the asker's last walk could go unanswered, leaving
    // `listed` one short of `rounds`.
    std::atomic<bool> captures_done = false;
    std::atomic<bool> done = false;
    // Each counter is written by one thread and read here only after both joins, so none is
    // atomic.
    int captured = 0, listed = 0, rounds = 0;
    std::string last_failure;
    std::jthread capturer([&] {
        capture::CaptureRequest request;
        request.max_selection_characters = 18000;
        for (int i = 0; i < 25; ++i) {
            // A capture that succeeds with an empty selection neither counts nor leaves a message;
            // only an error sets last_failure.
            auto reply = worker.capture(request);
            if (reply && !reply->selection.empty())
                ++captured;
            else if (!reply)
                last_failure = reply.error().message;
        }
        captures_done = true;
    });
    std::jthread asker([&] {
        while (!captures_done) {
            ++rounds;
            if (contains(client.names_of(getpid()), "Own button"))
                ++listed;
        }
        done = true;
    });
    serve_until(done);
    capturer.join();
    asker.join();
    // The first captures may come before the selection reached the bus.
    EXPECT_GE(captured, 20) << last_failure;
    // No miss is allowed here, whereas up to five of the 25 captures may come back without a
    // selection.
    EXPECT_EQ(listed, rounds);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace velnara
