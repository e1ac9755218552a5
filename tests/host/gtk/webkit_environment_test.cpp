// What the program sets in its environment for WebKit: a user's own choice is
// kept, and what the program added stays out of the programs it opens links
// with and goes before a restart.

#include "host/gtk/webkit_environment.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velnara::host::gtk {
namespace {

constexpr const char* variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

std::optional<std::string> own_value() {
    const char* value = std::getenv(variable);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> launch_value() {
    GAppLaunchContext* context = g_app_launch_context_new();
    keep_webkit_environment_out(context);
    gchar** environment = g_app_launch_context_get_environment(context);
    const gchar* value = g_environ_getenv(environment, variable);
    std::optional<std::string> out = value ? std::optional<std::string>(value) : std::nullopt;
    g_strfreev(environment);
    g_object_unref(context);
    return out;
}

TEST(WebKitEnvironment, AddsTheRendererChoiceForItselfAloneAndKeepsTheUsers) {
    struct Case {
        const char* user;  // the user's value, or null for none
        const char* own;   // the program's value after set_webkit_environment
    };
    for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}, Case{"1", "1"}}) {
        SCOPED_TRACE(c.user ? c.user : "(not set)");
        if (c.user)
            ::setenv(variable, c.user, 1);
        else
            ::unsetenv(variable);
        const auto user = c.user ? std::optional<std::string>(c.user) : std::nullopt;

        set_webkit_environment();
        EXPECT_EQ(own_value(), std::optional<std::string>(c.own));
        // A browser opened for a link, and the program's next image, see the user's own.
        EXPECT_EQ(launch_value(), user);
        unset_webkit_environment();
        EXPECT_EQ(own_value(), user);
    }
    ::unsetenv(variable);
}

}  // namespace
}  // namespace velnara::host::gtk
