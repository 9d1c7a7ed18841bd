// Hot loops of the framing search get a second build for wider vector units, picked at load time
// where the compiler supports it. Both builds do the same double-precision operations in the same
// order (no contraction), so every result is the same bit for bit.
#pragma once

// Not under ThreadSanitizer: the load-time resolver would run instrumented before the sanitizer
// has started.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TOLVANE_SYNC_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVANE_SYNC_CLONES
#endif
