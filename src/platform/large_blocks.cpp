#include "platform/large_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace velnara::platform {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes) {
    return (bytes + huge_page - 1) & ~(huge_page - 1);
}

}  // namespace

void* map_large_block(std::size_t bytes) noexcept {
    const std::size_t size = round_up(bytes);
    // Mapped one huge page longer, then cut to an aligned block, so that the
    // kernel can back all of it with huge pages.
    void* raw = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (const std::size_t tail = huge_page - (aligned - start); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Advice only: without huge pages the block still works, page by page.
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large_block(void* block, std::size_t bytes) noexcept {
    ::munmap(block, round_up(bytes));
}

}  // namespace velnara::platform
