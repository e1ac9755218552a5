#pragma once
// How the program's heap behaves, set once at start-up.

namespace velnara::platform {

// Freed heap memory is kept for reuse up to a generous bound instead of being
// handed back to the kernel after every large free: a document read and
// dropped, then the next one, would otherwise fault every page in again. The
// JSON benchmarks call it too, so both readers there run as in the program.
void tune_allocator();

}  // namespace velnara::platform
