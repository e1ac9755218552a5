#pragma once
// What every clipboard test asserts at its end: the simulated desktop got
// back everything the capture code took from it.

#include <gtest/gtest.h>

#include "capture/desktop/sim/sim_desktop.hpp"

namespace velnara::capture::testing {

inline void expect_resources_released(const desktop::sim::SimDesktop& desktop) {
    EXPECT_FALSE(desktop.clipboard_is_open()) << "the clipboard was left open";
    EXPECT_EQ(desktop.leaked_global_blocks(), 0u) << "global memory leaked";
    EXPECT_EQ(desktop.ole_initialize_balance(), 0) << "OLE initialised and uninitialised unevenly";
    EXPECT_TRUE(desktop.keys_down().empty()) << "a key was left held down";
}

}  // namespace velnara::capture::testing
