// The program's own directories are for the user alone, including one an
// earlier version made open to others; the user's directories above them
// keep their mode.

#include "platform/private_files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velnara::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

TEST(PrivateFiles, TheProgramsDirectoryIsMadeAndKeptPrivate) {
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path own = dir / "home" / "velnara";
    ASSERT_TRUE(create_private_directories(own).has_value());
    EXPECT_EQ(mode_of(dir / "home"), 0700u);
    EXPECT_EQ(mode_of(own), 0700u);

    // Left open by an earlier version: group and others lose their access;
    // the user's own bits and the directories above stay.
    for (const auto& [given, after] : std::vector<std::pair<unsigned, unsigned>>{
             {0755, 0700}, {0711, 0700}, {0770, 0700}, {0500, 0500}, {0700, 0700}}) {
        fs::permissions(own, fs::perms(given));
        fs::permissions(dir / "home", fs::perms(0755));
        ASSERT_TRUE(create_private_directories(own).has_value());
        EXPECT_EQ(mode_of(own), after) << std::oct << given;
        EXPECT_EQ(mode_of(dir / "home"), 0755u);
    }
    fs::permissions(own, fs::perms(0700));

    // A file where a directory should be.
    test::write_file(dir / "file", "x");
    EXPECT_EQ(create_private_directories(dir / "file" / "velnara").error(),
              std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(create_private_directories(dir / "file").error(),
              std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(PrivateFiles, AFileOthersCanReadBecomesPrivate) {
    for (const auto& [given, kept] : std::vector<std::pair<unsigned, unsigned>>{
             {0644, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0620, 0620}, {0400, 0400}})
        EXPECT_EQ(private_file_mode_for(given), kept) << std::oct << given;
}

}  // namespace
}  // namespace velnara::platform
