#pragma once
// What the program sets in its own environment for WebKit, and takes out of
// the environment of the programs it starts for the user.

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace velnara::host::gtk {

// Turns WebKit's DMA-BUF renderer off for this process, unless the user's
// environment already names a choice (WEBKIT_DISABLE_DMABUF_RENDERER). The
// views draw on the CPU (GtkHost sets that for each), so the renderer, which
// hands GPU-drawn frames from the web processes to this one, is never used;
// yet when the web context is made WebKit checks for it by making a GL
// context in this process (without a GPU: the software rasteriser with a
// thread per core, and GL driver code no web process of ours runs), about
// 5 MB of this process's private memory. Drawing is the same either way.
// Call first in main, before any thread starts (it changes the environment).
void set_webkit_environment();

// Takes what set_webkit_environment added out of `context`'s environment, so
// a browser opened for a link runs with the user's own settings.
void keep_webkit_environment_out(GAppLaunchContext* context);

// Takes what set_webkit_environment added out of this process's environment,
// just before it starts its executable again (which sets it again).
void unset_webkit_environment();

}  // namespace velnara::host::gtk
