#pragma once
// The one way a fuzz target reports a broken rule: what broke and the text
// that broke it on standard error, then abort, which the fuzzer records.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velnara::fuzz {

inline void check(bool ok, const char* what, std::string_view detail = {}) {
    if (ok)
        return;
    std::fprintf(stderr, "fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace velnara::fuzz
