// Two processes saving into one configuration directory (a restart that
// overlaps the next start's write-back, the runner beside the program): every
// valid save succeeds, every read sees a whole document, and no temporary
// directory is left behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "services/credentials/memory_credential_store.hpp"
#include "services/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace velnara::settings {
namespace {

namespace fs = std::filesystem;

TEST(SettingsSaveTwoProcesses, EverySaveSucceedsAndEveryReadIsWhole) {
    test::TempDir dir;
    const fs::path path = dir / "settings.json";

    domain::AppSettings first = domain::default_settings();
    domain::AppSettings second = domain::default_settings();
    second.theme = domain::Theme::Light;
    // Large enough that the writes of the two processes overlap.
    second.capture.application_denylist.assign(2000, std::string(30, 'b'));
    const std::string first_text = domain::serialize_settings_file(first);
    const std::string second_text = domain::serialize_settings_file(second);
    ASSERT_TRUE(save_settings_file(path, first).has_value());

    constexpr int saves_per_process = 150;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        ASSERT_NE(children[i], -1);
        if (children[i] == 0) {
            // Each process has its own store, as the program and the runner do.
            SettingsStore store(path, std::make_shared<credentials::MemoryCredentialStore>());
            // The exit status counts failed saves and reads that were not whole.
            int failures = 0;
            for (int n = 0; n < saves_per_process; ++n) {
                const auto held = store.hold();
                if (!store.save(held, (n + i) % 2 ? second : first))
                    ++failures;
                const std::string text = test::read_file(path);
                if (text != first_text && text != second_text)
                    ++failures;
            }
            _exit(failures > 100 ? 100 : failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves or partial reads in one process";
    }

    const std::string text = test::read_file(path);
    EXPECT_TRUE(text == first_text || text == second_text);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(temporary_directory_prefix))
            << entry.path();
}

}  // namespace
}  // namespace velnara::settings
