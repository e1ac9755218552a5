/*
 * Grows a byte string past several large blocks and shrinks it again, checking its bytes,
 * alignment and capacity against a plain string.
 */
#include "platform/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velnara::platform {
namespace {

TEST(LargeBlocks, BytesSurviveGrowingIntoMappedBlocksAndShrinkingBack) {
    ByteString bytes;
    std::string expected;
    // Appending in small pieces forces repeated growth, and the running numbers make a lost or
    // shifted byte visible.
    for (std::size_t i = 0; expected.size() < 3 * large_block_size + 12345; ++i) {
        const std::string piece = std::to_string(i) + ',';
        bytes.append(piece);
        expected += piece;
    }
    ASSERT_GE(bytes.capacity(), large_block_size);
    // Aligned to a huge page, so the kernel can back it with them.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % large_block_size, 0u);
    EXPECT_EQ(std::string_view(bytes), expected);

    // Only the last 100 bytes stay, so shrinking has to move them out of the large block.
    bytes.erase(0, bytes.size() - 100);
    bytes.shrink_to_fit();
    EXPECT_LT(bytes.capacity(), large_block_size);
    EXPECT_EQ(std::string_view(bytes), std::string_view(expected).substr(expected.size() - 100));
}

}  // namespace
}  // namespace velnara::platform
