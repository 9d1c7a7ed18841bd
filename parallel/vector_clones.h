// Hot loops get a second build for wider vector units (AVX2), picked at load time where the
// compiler supports it. Both builds do the same operations in the same order with no contraction
// into fused multiply-adds, so every result is the same bit for bit whichever build runs.
#pragma once

// Not under ThreadSanitizer: the load-time resolver would run instrumented before the sanitizer
// has started.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TOLVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVANE_VECTOR_CLONES
#endif
