// The X11 windows' properties the capture reads, on an X server of the
// test's own (see with_x_display.sh): windows of the test's own carry them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop/x11/x11_windows.hpp"

// Xlib's macros rewrite names of ours: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velnara {
namespace {

using desktop::x11::FrameExtents;

// GTK's margin as other clients find it on a window: what the window's
// `_GTK_FRAME_EXTENTS` holds, when it holds four numbers.
TEST(X11Windows, GtksFrameExtentsAreReadWhereTheWindowHasFourOfThem) {
    auto shared = std::make_shared<desktop::x11::SharedDisplay>();
    shared->display = desktop::x11::open_display();
    ASSERT_TRUE(shared->display) << "no X server";
    desktop::x11::X11Windows windows(shared);

    // The window belongs to a connection of its own, as another
    // application's would.
    auto other = desktop::x11::open_display();
    ASSERT_TRUE(other);
    Display* d = other.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    const Atom name = XInternAtom(d, "_GTK_FRAME_EXTENTS", False);

    struct Row {
        const char* name;
        Atom type;
        int format;
        std::vector<long> items;  // nothing: no property
        std::optional<FrameExtents> expected;
    };
    const Row rows[] = {
        {"GTK's shadow", XA_CARDINAL, 32, {23, 23, 17, 29}, FrameExtents{23, 23, 17, 29}},
        {"no margin", XA_CARDINAL, 32, {0, 0, 0, 0}, FrameExtents{0, 0, 0, 0}},
        {"no property", XA_CARDINAL, 32, {}, std::nullopt},
        {"three numbers", XA_CARDINAL, 32, {23, 23, 17}, std::nullopt},
        {"five numbers", XA_CARDINAL, 32, {23, 23, 17, 29, 1}, std::nullopt},
        {"not CARDINAL", XA_INTEGER, 32, {23, 23, 17, 29}, std::nullopt},
        {"16 bits each", XA_CARDINAL, 16, {23, 23, 17, 29}, std::nullopt},
        {"beyond any window", XA_CARDINAL, 32, {0xFFFF'FFFFl, 0, 0, 0}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        XDeleteProperty(d, window, name);
        if (!row.items.empty()) {
            std::vector<short> halves(row.items.begin(), row.items.end());
            const auto* data = row.format == 16
                                   ? reinterpret_cast<const unsigned char*>(halves.data())
                                   : reinterpret_cast<const unsigned char*>(row.items.data());
            XChangeProperty(d, window, name, row.type, row.format, PropModeReplace, data,
                            static_cast<int>(row.items.size()));
        }
        XSync(d, False);
        EXPECT_EQ(windows.get_frame_extents(window), row.expected);
    }
    EXPECT_EQ(windows.get_frame_extents(0), std::nullopt);
    XDestroyWindow(d, window);
    XSync(d, False);
}

}  // namespace
}  // namespace velnara
