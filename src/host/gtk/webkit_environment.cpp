/*
 * Sets one WebKit variable in the process environment and takes it out again, with the added flag
 * making sure that only a value set here is ever removed.
 */
#include "host/gtk/webkit_environment.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace velnara::host::gtk {
namespace {

constexpr const char* dmabuf_renderer_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Whether set_webkit_environment added the variable (the user had not set it).
bool added = false;

}  // namespace

void set_webkit_environment() {
    if (std::getenv(dmabuf_renderer_variable) != nullptr)
        return;
    added = ::setenv(dmabuf_renderer_variable, "1", 0) == 0;
}

void keep_webkit_environment_out(GAppLaunchContext* context) {
    if (added)
        g_app_launch_context_unsetenv(context, dmabuf_renderer_variable);
}

void unset_webkit_environment() {
    if (added)
        ::unsetenv(dmabuf_renderer_variable);
    // Cleared so that a further call removes nothing.
    added = false;
}

}  // namespace velnara::host::gtk
