// A demodulated track: one value per input sample of one sub-carrier.
//
// Entry i of every track belongs to input sample L + 2149 + i. Reading rule, for every stage:
// a track reads as 0 outside its valid part [0, valid), on both sides, for any index. The storage
// keeps kTrackGuard zeros before entry 0 and at least kTrackGuard zeros after the valid part, so a
// window [i, i + n) within that reach can be read straight from data(); window() falls back to a
// zero-filled copy for any window beyond it. Writes go only to the valid part: a writer clamps its
// span to [0, valid).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tolvane {

inline constexpr int64_t kTrackGuard = 4096;

// Allocator of track storage: its elements are left unset when made. The tracks are written whole
// by the demodulation, so a zero fill would be a second pass over the memory for nothing, and the
// first touch of each page then happens in the thread that writes it.
template <class T> struct TrackAllocator {
    using value_type = T;

    TrackAllocator() = default;
    template <class U> TrackAllocator(const TrackAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    // Elements are made without a value: the owner sets every one it reads.
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(static_cast<A&&>(a)...);
    }

    template <class U> bool operator==(const TrackAllocator<U>&) const noexcept { return true; }
};

struct Track {
    using Storage = std::vector<float, TrackAllocator<float>>;
    Storage store;     // kTrackGuard zeros, valid entries, zeros (at least kTrackGuard)
    int64_t valid = 0; // number of valid entries

    // Sizes the storage for `n` valid entries, all zero. Throws std::bad_alloc on failure.
    void reset(int64_t n) {
        prepare(n);
        std::fill(data(), data() + valid, 0.0f);
    }
    // Sizes the storage for `n` valid entries with zero guards, leaving the valid entries unset:
    // for a writer that sets every one of them before anything reads the track. Storage large
    // enough is kept (whatever it held); larger storage replaces it, the old released first.
    // Throws std::bad_alloc on failure.
    void prepare(int64_t n) {
        valid = n < 0 ? 0 : n;
        const auto size = static_cast<size_t>(valid + 2 * kTrackGuard);
        if (size > store.capacity()) Storage().swap(store);
        store.resize(size);
        std::fill(store.begin(), store.begin() + kTrackGuard, 0.0f);
        std::fill(store.end() - kTrackGuard, store.end(), 0.0f);
    }
    void release() {
        Storage().swap(store);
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
