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
#include <vector>

namespace tolvane {

inline constexpr int64_t kTrackGuard = 4096;

struct Track {
    std::vector<float> store; // kTrackGuard zeros, valid entries, zeros (at least kTrackGuard)
    int64_t valid = 0;        // number of valid entries

    // Sizes the storage for `n` valid entries, all zero. Throws std::bad_alloc on failure.
    void reset(int64_t n) {
        valid = n < 0 ? 0 : n;
        store.assign(static_cast<size_t>(valid + 2 * kTrackGuard), 0.0f);
    }
    void release() {
        std::vector<float>().swap(store);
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
