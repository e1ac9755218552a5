// The configuration, data and cache directories from the environment.

#include "shell/directories.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velnara::shell {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Builds a lookup over its own copy of the map, so the tests never depend on the variables of the
// process that runs them. A name that is absent gives nullopt, while one set to "" gives an empty
// string; the tables below use both.
Getenv environment(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> comparator lets find take the string_view directly, without
        // building a std::string.
        auto it = env.find(name);
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
}

// An override or XDG_CONFIG_HOME that is not an absolute path is passed over as if unset. The
// application id is appended to the XDG or HOME base but not to an override: "/xdg" becomes
// "/xdg/com.velnara.desktop", while "/no/such/dir" stays as it is and need not exist.
TEST(Directories, OverridesCountOnlyWhenAbsolute) {
    struct Case {
        const char* name;
        Env env;
        const char* config;
        const char* data;
    };
    const Case cases[] = {
        {"defaults from HOME",
         {{"HOME", "/home/ann"}},
         "/home/ann/.config/com.velnara.desktop",
         "/home/ann/.config/com.velnara.desktop"},
        {"XDG_CONFIG_HOME wins over HOME",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/xdg"}},
         "/xdg/com.velnara.desktop",
         "/xdg/com.velnara.desktop"},
        {"relative XDG_CONFIG_HOME is ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "xdg"}},
         "/home/ann/.config/com.velnara.desktop",
         "/home/ann/.config/com.velnara.desktop"},
        {"absolute overrides used unchanged",
         {{"HOME", "/home/ann"},
          {"VELNARA_CONFIG_DIR", "/etc/../cfg/"},
          {"VELNARA_DATA_DIR", "/no/such/dir"}},
         "/etc/../cfg/",
         "/no/such/dir"},
        {"bare folder name ignored",
         {{"HOME", "/home/ann"}, {"VELNARA_CONFIG_DIR", "velnara"}},
         "/home/ann/.config/com.velnara.desktop",
         "/home/ann/.config/com.velnara.desktop"},
        {"Windows-style and empty values ignored",
         {{"HOME", "/home/ann"},
          {"VELNARA_CONFIG_DIR", "C:\\Users\\ann"},
          {"VELNARA_DATA_DIR", ""}},
         "/home/ann/.config/com.velnara.desktop",
         "/home/ann/.config/com.velnara.desktop"},
        {"dot-relative and home-relative ignored",
         {{"HOME", "/home/ann"}, {"VELNARA_CONFIG_DIR", "./cfg"}, {"VELNARA_DATA_DIR", "~/data"}},
         "/home/ann/.config/com.velnara.desktop",
         "/home/ann/.config/com.velnara.desktop"},
    };
    for (const Case& c : cases) {
        auto dirs = resolve_app_directories(environment(c.env), "com.velnara.desktop");
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(dirs.has_value()) << c.name;
        // "/etc/../cfg/" must come back with its ".." and trailing slash, so a normalized path
        // would fail here.
        EXPECT_EQ(dirs->config_dir, c.config) << c.name;
        EXPECT_EQ(dirs->data_dir, c.data) << c.name;
    }
}

// The default directory is worked out even when it would not be used, so two absolute overrides
// without HOME or XDG_CONFIG_HOME still fail. An empty or relative HOME counts as none.
TEST(Directories, NoDefaultFailsEvenWhenBothOverridesCount) {
    const Env cases[] = {
        {},
        {{"HOME", ""}},
        {{"HOME", "home/ann"}, {"XDG_CONFIG_HOME", "xdg"}},
        {{"VELNARA_CONFIG_DIR", "/cfg"}, {"VELNARA_DATA_DIR", "/data"}},
    };
    for (const Env& env : cases) {
        EXPECT_FALSE(resolve_app_directories(environment(env), "com.velnara.desktop").has_value());
    }
}

// Only the data directory is overridden here: the history file moves to /d, while the settings
// file and default_dir stay under HOME.
TEST(Directories, FileNames) {
    auto dirs =
        resolve_app_directories(environment({{"HOME", "/h"}, {"VELNARA_DATA_DIR", "/d"}}), "id");
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->settings_path(), "/h/.config/id/settings.json");
    EXPECT_EQ(dirs->history_path(), "/d/history.sqlite3");
    EXPECT_EQ(dirs->default_dir, "/h/.config/id");
}

// The cache goes where the desktop keeps caches, apart from the configuration,
// which neither the configuration variables nor the overrides move.
TEST(Directories, CacheDirectory) {
    struct Case {
        Env env;
        std::optional<std::filesystem::path> cache;
    };
    // An absolute XDG_CACHE_HOME is enough without HOME, and a relative one falls back to HOME's
    // .cache. With neither usable there is no cache directory.
    const Case cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.cache/id"},
        {{{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/var/cache/ann"}}, "/var/cache/ann/id"},
        {{{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "cache"}}, "/home/ann/.cache/id"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"VELNARA_DATA_DIR", "/d"}},
         "/home/ann/.cache/id"},
        {{{"XDG_CACHE_HOME", "/c"}}, "/c/id"},
        {{{"HOME", "home/ann"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Compares optionals, so the nullopt rows need no separate check.
        EXPECT_EQ(default_cache_directory(environment(c.env), "id"), c.cache);
    }
}

}  // namespace
}  // namespace velnara::shell
