#include "platform/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velnara::platform {

void tune_allocator() {
#if defined(__GLIBC__)
    // 64 MiB: more than the largest history read or reply document; the
    // default of 128 KiB returns memory after nearly every large document.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace velnara::platform
