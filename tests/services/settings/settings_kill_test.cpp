// A save killed at any moment leaves the previous file or the new one, whole;
// the next save clears what the killed one left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "services/settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace velnara::settings {
namespace {

namespace fs = std::filesystem;

int count_temporary_directories(const fs::path& directory) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(temporary_directory_prefix))
            ++n;
    return n;
}

TEST(SettingsSaveKilled, LeavesTheOldOrTheNewFileNeverAPartialOne) {
    test::TempDir dir;
    const fs::path path = dir / "settings.json";

    domain::AppSettings small = domain::default_settings();
    domain::AppSettings large = domain::default_settings();
    large.theme = domain::Theme::Light;
    // Large enough that writing it takes a while: kills land inside the write too.
    large.capture.application_denylist.assign(20000, std::string(30, 'a'));
    const std::string small_text = domain::serialize_settings_file(small);
    const std::string large_text = domain::serialize_settings_file(large);
    // One pair of saves, timed: kills are spread over about two such pairs.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_settings_file(path, large).has_value());
    ASSERT_TRUE(save_settings_file(path, small).has_value());
    const auto pair_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();

    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay_us(0, 2 * pair_us);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int rounds = 60;
    int interrupted = 0;  // rounds whose kill landed inside a save
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(ready[0]);
            const char byte = 1;
            (void)!write(ready[1], &byte, 1);
            // Saves for ever, alternating, until it is killed.
            for (;;) {
                (void)save_settings_file(path, large);
                (void)save_settings_file(path, small);
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        const std::string text = test::read_file(path);
        ASSERT_TRUE(text == small_text || text == large_text)
            << "round " << round << ": a file of " << text.size() << " bytes";
        if (count_temporary_directories(dir.path()) > 0)
            ++interrupted;
    }
    RecordProperty("interrupted_rounds", interrupted);
    // Otherwise the test proved nothing about an interrupted save.
    EXPECT_GT(interrupted, 0);

    // The next save removes every directory the killed ones left.
    ASSERT_TRUE(save_settings_file(path, small).has_value());
    EXPECT_EQ(count_temporary_directories(dir.path()), 0);
    EXPECT_EQ(test::read_file(path), small_text);
}

}  // namespace
}  // namespace velnara::settings
