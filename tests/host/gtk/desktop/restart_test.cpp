// Restart in place. The first image takes the shortcut, the tray and the
// one-copy name, then restarts; the same test then runs again in the new
// image (same arguments and environment), which finds all three free. A
// note in the runtime directory tells the two images apart.

#include "host/gtk/desktop/restart.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/gtk/desktop/single_instance.hpp"
#include "host/gtk/desktop/tray_indicator.hpp"
#include "host/gtk/desktop/x11_shortcut.hpp"
#include "main_loop_support.hpp"

namespace velnara::host::gtk {
namespace {

// The icon as a file whatever the icon theme has, so that its directory is
// seen to go.
TrayOptions icon_file_options() {
    TrayOptions options;
    options.icon_name.clear();
    return options;
}

namespace fs = std::filesystem;
using testing::main_loop_post;
using testing::own_bus_name;
using testing::run_process;

struct Facilities {
    SingleInstance instance = SingleInstance::acquire();
    std::optional<X11Shortcuts> shortcuts;
    std::optional<TrayIndicator> tray;
    std::expected<void, DesktopError> registered;

    Facilities() {
        auto opened = X11Shortcuts::open("", main_loop_post());
        if (opened) {
            shortcuts.emplace(std::move(*opened));
            registered = shortcuts->register_shortcut("Ctrl+Alt+Z", [](KeyState) {});
        }
        auto created = TrayIndicator::create(
            {{"quit", "退出", false}}, [](std::string_view) {}, [] {}, main_loop_post(),
            icon_file_options());
        if (created)
            tray.emplace(std::move(*created));
    }
};

// The sockets this process has open (X and bus connections among them).
std::vector<std::string> open_sockets() {
    std::vector<std::string> sockets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:"))
            sockets.push_back(entry.path().filename().string());
    }
    return sockets;
}

// The process's name as the kernel has it (ps, task managers).
std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

TEST(RestartTest, NewImageFindsShortcutTrayAndNameFree) {
    // Before anything connects: the old image's connections did not survive it.
    EXPECT_EQ(open_sockets(), std::vector<std::string>{});
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const fs::path note = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "restart-note";
    const std::string arguments_now = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    if (!fs::exists(note)) {
        Facilities first;
        ASSERT_EQ(first.instance.role(), InstanceRole::First);
        ASSERT_TRUE(first.shortcuts);
        ASSERT_TRUE(first.registered);
        ASSERT_TRUE(first.tray);
        {
            std::ofstream out(note);
            out << getpid() << '\n' << own_bus_name() << '\n' << first.tray->icon_path() << '\n';
            out << arguments_now.size() << '\n' << own_comm() << '\n';
        }
        DesktopError error = restart_in_place(&*first.shortcuts, &*first.tray, &first.instance);
        FAIL() << "restart returned: " << error.message;
    }

    // The new image.
    std::ifstream in(note);
    pid_t old_pid = 0;
    std::string old_bus_name, old_icon;
    std::size_t old_arguments_size = 0;
    std::string old_comm;
    in >> old_pid >> old_bus_name >> old_icon >> old_arguments_size >> old_comm;
    EXPECT_EQ(getpid(), old_pid) << "replaced in place";
    EXPECT_EQ(own_comm(), old_comm) << "the process keeps its name";
    EXPECT_EQ(arguments_now.size(), old_arguments_size);
    EXPECT_NE(own_bus_name(), old_bus_name) << "a new connection";
    EXPECT_FALSE(fs::exists(fs::path(old_icon).parent_path())) << "the old icon directory is gone";

    Facilities again;
    EXPECT_EQ(again.instance.role(), InstanceRole::First);
    ASSERT_TRUE(again.shortcuts);
    EXPECT_TRUE(again.registered) << again.registered.error().message;
    ASSERT_TRUE(again.tray);
    // The new image's menu is exported on its own connection, and the old one with it is gone.
    auto menu = run_process({"gdbus", "call", "--session", "--dest", own_bus_name(),
                             "--object-path", again.tray->object_path() + "/Menu", "--method",
                             "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
    EXPECT_EQ(menu.status, 0);
    EXPECT_NE(menu.out.find("退出"), std::string::npos);
    auto names = run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", old_bus_name});
    EXPECT_EQ(names.out, "(false,)\n");
}

}  // namespace
}  // namespace velnara::host::gtk
