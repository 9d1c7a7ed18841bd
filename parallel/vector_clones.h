// Hot loops get wider builds for wider vector units (AVX2, and AVX-512 on x86-64-v4 machines),
// picked at load time where the compiler supports it. Every build does the same operations in the
// same order with no contraction into fused multiply-adds (-ffp-contract=off, set for the whole
// project: the x86-64-v4 build could otherwise fuse), so every result is the same bit for bit
// whichever build runs.
#pragma once

// Not under ThreadSanitizer: the load-time resolver would run instrumented before the sanitizer
// has started. TOLVANE_NO_VECTOR_CLONES builds the baseline only (to compare its results with the
// wider builds').
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) &&                             \
    !defined(__SANITIZE_THREAD__) && !defined(TOLVANE_NO_VECTOR_CLONES)
#define TOLVANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define TOLVANE_VECTOR_CLONES
#endif
