#pragma once
// The main loop for the desktop facility tests: posting to it, running it
// until something happened, and running other programs (xdotool, gdbus, a
// second copy) while it keeps serving the bus and the X connection.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/desktop/desktop_types.hpp"

namespace velnara::host::gtk::testing {

inline Post main_loop_post() {
    return [](std::function<void()> task) {
        auto* held = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
}

// Runs the default main context until `done` holds or `limit` passes;
// returns whether `done` held. Generous limits: a slow machine must pass.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the main context for `time` whatever happens.
inline void run_for(std::chrono::milliseconds time) {
    run_until([] { return false; }, time);
}

struct ProcessResult {
    int status = -1;  // the exit status, -1 when it did not run or end normally
    std::string out;
};

// Runs `argv` to its end while the main context keeps running. `env` sets
// (or, with no value, removes) variables of the child's environment.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::string& input = {}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_PIPE));
    for (const auto& [name, value] : env) {
        if (value)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    std::vector<const char*> args;
    for (const std::string& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    ProcessResult result;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
    g_object_unref(launcher);
    if (!process)
        return result;

    struct Wait {
        bool done = false;
        GAsyncResult* result = nullptr;
    } wait;
    g_subprocess_communicate_utf8_async(
        process, input.c_str(), nullptr,
        [](GObject*, GAsyncResult* r, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->result = G_ASYNC_RESULT(g_object_ref(r));
            w->done = true;
        },
        &wait);
    if (!run_until([&] { return wait.done; }, std::chrono::seconds(60))) {
        g_subprocess_force_exit(process);
        run_until([&] { return wait.done; }, std::chrono::seconds(10));
    }
    if (wait.result) {
        char* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(process, wait.result, &out, nullptr, nullptr)) {
            if (out)
                result.out = out;
            g_free(out);
        }
        g_object_unref(wait.result);
        // communicate has seen end of output; wait for the exit status too.
        g_subprocess_wait(process, nullptr, nullptr);
        if (g_subprocess_get_if_exited(process))
            result.status = g_subprocess_get_exit_status(process);
    }
    g_object_unref(process);
    return result;
}

// This process's name on the session bus. The connection is held for the
// life of the process: the shared connection closes with its last reference.
inline std::string own_bus_name() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus ? g_dbus_connection_get_unique_name(bus) : "";
}

}  // namespace velnara::host::gtk::testing
