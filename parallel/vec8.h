// Eight-lane vectors for the hot loops, and floats widened to doubles with them. Element-wise
// operations on these round as the scalar ones do, so a loop written with them gives the scalar
// loop's results bit for bit; values are loaded and stored with memcpy, and no vector passes
// through a function boundary.
#pragma once

#include <cstdint>
#include <cstring>

namespace tolvane {

typedef double v8d __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));

// x[0 .. n) into y as doubles, eight at a time: the filters and the framing search convert their
// input once into a double buffer, and the compiler leaves such a copy loop scalar when left to
// itself.
[[gnu::always_inline]] inline void widen(const float* x, double* y, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        v8f a;
        std::memcpy(&a, x + k, sizeof a);
        const v8d b = __builtin_convertvector(a, v8d);
        std::memcpy(y + k, &b, sizeof b);
    }
    for (; k < n; ++k) y[k] = static_cast<double>(x[k]);
}

} // namespace tolvane
