// A demodulated track: one value per input sample of one sub-carrier.
//
// Entry i of every track belongs to input sample L + 2149 + i. Reading rule, for every stage:
// a track reads as 0 outside its valid part [0, valid), on both sides, for any index. The storage
// keeps kTrackGuard zeros before entry 0 and at least kTrackGuard zeros after the valid part, so a
// window [i, i + n) within that reach can be read straight from data(); window() falls back to a
// zero-filled copy for any window beyond it. Writes go only to the valid part: a writer clamps its
// span to [0, valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr int64_t kTrackGuard = 4096;

// Asks the system to back [p, p + bytes) with large pages, where it offers them on request: the
// tracks of a long recording then take a few hundred page faults instead of a hundred thousand.
// Does nothing for a small block, or where there are no such pages.
void advise_large_pages(void* p, size_t bytes);

// An allocator whose memory is zero (calloc, which takes fresh pages from the system for a
// large block rather than writing zeros over them), and whose elements made without a value
// keep that zero: a vector sized with resize() is all zeros without a pass that writes them.
template <class T> struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U> ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        advise_large_pages(p, n * sizeof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U> void construct(U* p) { std::uninitialized_default_construct_n(p, 1); }
    template <class U, class... A> void construct(U* p, A&&... a) {
        std::construct_at(p, std::forward<A>(a)...);
    }
    bool operator==(const ZeroedAllocator&) const { return true; }
};

struct Track {
    // kTrackGuard zeros, valid entries, zeros (at least kTrackGuard)
    std::vector<float, ZeroedAllocator<float>> store;
    int64_t valid = 0; // number of valid entries

    // Sizes the storage for `n` valid entries, all zero. Throws std::bad_alloc on failure.
    void reset(int64_t n) {
        release(); // fresh memory, which is zero, and the old storage gone first
        valid = n < 0 ? 0 : n;
        store.resize(static_cast<size_t>(valid + 2 * kTrackGuard));
    }
    void release() {
        decltype(store)().swap(store);
        valid = 0;
    }
    float* data() { return store.data() + kTrackGuard; }
    const float* data() const { return store.data() + kTrackGuard; }
    // One entry, 0 outside the valid part.
    float at(int64_t i) const { return (i >= 0 && i < valid) ? data()[i] : 0.0f; }
    // True when [i, i + n) lies within the zero-guarded storage, so data() + i may be read.
    bool in_reach(int64_t i, int64_t n) const {
        return !store.empty() && i >= -kTrackGuard && i + n <= valid + kTrackGuard;
    }
    // Pointer to n entries starting at i: straight into the storage when within reach, else a
    // zero-extended copy in `scratch` (which must hold n floats).
    const float* window(int64_t i, int64_t n, float* scratch) const {
        if (in_reach(i, n)) return data() + i;
        for (int64_t j = 0; j < n; ++j) scratch[j] = at(i + j);
        return scratch;
    }
};

} // namespace tolvane
