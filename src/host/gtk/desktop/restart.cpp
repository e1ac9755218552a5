#include "host/gtk/desktop/restart.hpp"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/desktop/single_instance.hpp"
#include "host/gtk/desktop/tray_indicator.hpp"
#include "host/gtk/desktop/x11_shortcut.hpp"

namespace velnara::host::gtk {
namespace {

// The arguments the process was started with, NUL-separated in the kernel's copy.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

// The executable's own path. Executing it by this name, not as
// /proc/self/exe, keeps the process's name (what ps, task managers and
// /proc/PID/comm show) "velnara" in the new image.
std::string own_executable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The web processes of this image end once its views are gone. Reaped here,
// they do not stay behind as zombies of the next image, which knows nothing
// of them; one still running after the limit is left to end on its own.
void reap_children(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0 || std::chrono::steady_clock::now() >= deadline)
            return;  // no child left, or time is up
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

DesktopError restart_in_place(X11Shortcuts* shortcuts, TrayIndicator* tray,
                              SingleInstance* instance) {
    std::vector<std::string> arguments = own_arguments();
    const std::string executable = own_executable();
    if (shortcuts)
        shortcuts->release_all();
    if (tray)
        tray->close();
    // Whatever the tray's withdrawal queued on the bus goes out before the
    // connection ends with this image.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (instance)
        instance->release();
    reap_children(std::chrono::seconds(2));
    if (arguments.empty())
        return DesktopError{"cannot read the program's arguments"};

    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    if (!executable.empty())
        execv(executable.c_str(), argv.data());
    // The file is gone (replaced by an upgrade, say): the image still runs from the kernel's copy.
    execv("/proc/self/exe", argv.data());
    return DesktopError{std::string("cannot start the program again: ") + std::strerror(errno)};
}

}  // namespace velnara::host::gtk
