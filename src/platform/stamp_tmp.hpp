#pragma once
#include <cstdio>
#include <cstdlib>
#include <ctime>
inline void stamp(const char* what) {
    static const char* t0s = std::getenv("VELNARA_T0");
    if (!t0s) return;
    timespec ts; clock_gettime(CLOCK_REALTIME, &ts);
    long long now = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    std::fprintf(stderr, "STAMP %7.1f %s\n", (now - std::atoll(t0s)) / 1e6, what);
}
