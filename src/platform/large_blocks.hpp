#pragma once
// Memory for buffers that may grow to many megabytes, such as a reply body or
// an event-stream line. The C library maps every block above 32 MiB afresh
// and faults it in one 4 KiB page at a time, which made a 16 MB line read
// several times slower per byte than an 8 MB one. Large blocks here are
// mapped directly and asked for huge pages, so a fresh block costs about the
// same per byte whatever its size; small blocks come from the ordinary heap.

#include <cstddef>
#include <new>
#include <string>

namespace velnara::platform {

// From this size on a block is mapped on its own (one huge page).
inline constexpr std::size_t large_block_size = std::size_t{2} << 20;

// A mapped block of at least `bytes`, aligned to a huge page; nullptr when
// the system has no memory left. Given back with unmap_large_block(p, bytes).
void* map_large_block(std::size_t bytes) noexcept;
void unmap_large_block(void* block, std::size_t bytes) noexcept;

template <typename T>
struct LargeBlockAllocator {
    using value_type = T;

    LargeBlockAllocator() = default;
    template <typename U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_block_size)
            return static_cast<T*>(::operator new(bytes));
        if (void* block = map_large_block(bytes))
            return static_cast<T*>(block);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_block_size)
            ::operator delete(p, bytes);
        else
            unmap_large_block(p, bytes);
    }

    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) = default;
};

// Bytes that may grow large: received bodies and the lines read from them.
using ByteString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace velnara::platform
