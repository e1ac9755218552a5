// One running copy: this process is the first copy on a private session bus;
// a probe program is the second start.

#include "host/gtk/desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "main_loop_support.hpp"
#include "support/temp_dir.hpp"

#ifndef VELNARA_INSTANCE_PROBE
#error "VELNARA_INSTANCE_PROBE names the probe program"
#endif

namespace velnara::host::gtk {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::run_until;

// Checks how a second start finds the running copy, over the session bus and through a lock file.
// In the bus test this process holds the first place; in the lock test a HeldProbe does. Each
// further start is a short probe run whose printed role and guard are compared, with Sandbox
// supplying its environment and before-and-after snapshots showing whether it changed files. The
// holder must have its place before the next start runs.
const std::string probe = VELNARA_INSTANCE_PROBE;

// A home and XDG directories of its own for a probe, all empty.
struct Sandbox {
    test::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    fs::path root = dir.path();
    Sandbox() {
        for (const char* d : {"home", "config", "data", "cache", "runtime"})
            fs::create_directory(root / d);
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> env(bool with_bus) const {
        std::map<std::string, std::optional<std::string>> e{
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        };
        // Nothing creates no-bus, so connecting fails. Merely omitting the variable could let the
        // probe inherit the real bus address.
        if (!with_bus)
            e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus").string();
        return e;
    }

    // Every path under the root with its size and modification time.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot() const {
        std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> all;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Directories count as size 0, but their modification time still reveals an entry
            // added or removed inside them.
            all[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                          entry.last_write_time()};
        }
        return all;
    }
};

// A probe that keeps its place until released.
class HeldProbe {
  public:
    // Every value in env must be set, since each is dereferenced; a map with a nullopt entry, like
    // bare below, can only go to run_process.
    explicit HeldProbe(const std::map<std::string, std::optional<std::string>>& env) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
        for (const auto& [name, value] : env)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        process_ = g_subprocess_launcher_spawn(launcher, nullptr, probe.c_str(), "hold", nullptr);
        g_object_unref(launcher);
        if (!process_)
            return;
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        // Blocks until the probe reports, so its place is settled when the constructor returns.
        // The newline is stripped, hence "first lock" here but "first lock\n" from run_process.
        // End of file leaves first_line empty.
        char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
        if (line)
            first_line = line;
        g_free(line);
        g_object_unref(out);
    }
    ~HeldProbe() { release(); }
    void release() {
        if (!process_)
            return;
        // End of input tells the probe to finish; waiting afterwards ensures its lock is gone
        // before the next start. Clearing process_ makes the destructor's second call harmless.
        g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
        process_ = nullptr;
    }
    std::string first_line;

  private:
    GSubprocess* process_ = nullptr;
};

TEST(SingleInstanceTest, SecondStartOnTheBusAsksTheFirstAndTouchesNoFile) {
    SingleInstance first = SingleInstance::acquire();
    ASSERT_EQ(first.guard(), InstanceGuard::Bus);
    ASSERT_EQ(first.role(), InstanceRole::First);
    int activations = 0;
    first.set_on_activate([&] { ++activations; });

    Sandbox sandbox;
    const auto before = sandbox.snapshot();
    auto second = run_process({probe}, sandbox.env(true));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "second bus activated\n");
    ASSERT_TRUE(run_until([&] { return activations == 1; }));
    EXPECT_EQ(sandbox.snapshot(), before);

    // Once the first gives up its name (as before a restart), a start is first.
    first.release();
    EXPECT_EQ(run_process({probe}, sandbox.env(true)).out, "first bus\n");
    // Still 1: the last start became first itself and activated nobody.
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstanceTest, WithoutABusALockInTheRuntimeDirectoryDecides) {
    Sandbox sandbox;
    const auto env = sandbox.env(false);
    HeldProbe holder(env);
    ASSERT_EQ(holder.first_line, "first lock");

    const fs::path lock = sandbox.root / "runtime" / "com.velnara.desktop.lock";
    ASSERT_TRUE(fs::exists(lock));
    // Taken once the lock file exists, so even a new modification time on that file would fail the
    // comparison.
    const auto before = sandbox.snapshot();
    auto second = run_process({probe}, env);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "second lock\n");
    EXPECT_EQ(sandbox.snapshot(), before) << "the second start changes no file";

    holder.release();
    EXPECT_EQ(run_process({probe}, env).out, "first lock\n");

    // Neither bus nor runtime directory: no guard, every start is first.
    auto bare = env;
    bare["XDG_RUNTIME_DIR"] = std::nullopt;
    // Holds the lock again, so the bare start would print "second lock" if it still found that
    // directory.
    HeldProbe other(env);
    EXPECT_EQ(run_process({probe}, bare).out, "first none\n");
}

}  // namespace
}  // namespace velnara::host::gtk
