// Amplitude erasures: the channel symbols of a block whose slots show the signal gone (a dropout,
// a deep fade) or swamped (a click), read from the amplitude tracks at the block's slot positions.
#include <algorithm>
#include <cmath>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"

namespace tolvane {

namespace {

constexpr int64_t kMaxStretch = 180; // two symbol periods

inline int64_t round_slot(double x) {
    return static_cast<int64_t>(std::floor(x + 0.5));
}

} // namespace

void slot_amplitude_ratios(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                           SlotRatios& out) {
    // Channel symbol j is the phase step from the symbol centred at slot j + 3 to the one at
    // slot j + 4: its amplitude is read over that whole stretch, so that a click between the
    // centres shows as well as a dropout.
    constexpr int kFirst = kSlots - kCodeLen - 1;
    constexpr int kCentres = kCodeLen + 1;
    std::array<int64_t, kCentres> at{};
    std::array<float, kCentres> sorted{};
    for (int k = 0; k < kNumSub; ++k) {
        const Track& amp = dmamp[static_cast<size_t>(k)];
        for (int i = 0; i < kCentres; ++i) {
            at[static_cast<size_t>(i)] = round_slot(grid.pos[k][kFirst + i]);
            sorted[static_cast<size_t>(i)] = amp.at(at[static_cast<size_t>(i)]);
        }
        // The block's level on this sub-carrier: the median of its symbol centres.
        auto mid = sorted.begin() + kCentres / 2;
        std::nth_element(sorted.begin(), mid, sorted.end());
        const float median = *mid;
        out.median[static_cast<size_t>(k)] = median;
        for (int j = 0; j < kCodeLen; ++j) {
            const int64_t from = at[static_cast<size_t>(j)];
            // Slot positions rise within a block; a stretch is at most kMaxStretch samples.
            const int64_t to = std::clamp(at[static_cast<size_t>(j) + 1], from, from + kMaxStretch);
            float lo = amp.at(from), hi = lo;
            for (int64_t i = from + 1; i <= to; ++i) {
                const float v = amp.at(i);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            out.peak[static_cast<size_t>(j)][static_cast<size_t>(k)] = hi;
            const bool level = median > 0.0f;
            out.low[static_cast<size_t>(j)][static_cast<size_t>(k)] = level ? lo / median : 0.0f;
            out.high[static_cast<size_t>(j)][static_cast<size_t>(k)] = level ? hi / median : 0.0f;
        }
    }
}

bool slot_damaged(const SlotRatios& r, int j) {
    int gone = 0, swamped = 0;
    for (int k = 0; k < kNumSub; ++k) {
        if (r.low[static_cast<size_t>(j)][static_cast<size_t>(k)] < kAmpGoneRatio) ++gone;
        if (r.high[static_cast<size_t>(j)][static_cast<size_t>(k)] > kAmpSwampRatio) ++swamped;
    }
    return gone >= kAmpDamagedSubs || swamped >= kAmpDamagedSubs;
}

int amplitude_erasures(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                       uint32_t* list) {
    SlotRatios r;
    slot_amplitude_ratios(grid, dmamp, r);
    std::array<bool, kCodeLen> damaged{};
    for (int j = 0; j < kCodeLen; ++j) damaged[static_cast<size_t>(j)] = slot_damaged(r, j);
    std::array<bool, kCodeLen> erase = damaged;
    for (int j = 0; j < kCodeLen;) {
        if (!damaged[static_cast<size_t>(j)]) {
            ++j;
            continue;
        }
        int end = j;
        while (end < kCodeLen && damaged[static_cast<size_t>(end)]) ++end;
        if (end - j >= kAmpRunWiden) {
            if (j > 0) erase[static_cast<size_t>(j) - 1] = true;
            if (end < kCodeLen) erase[static_cast<size_t>(end)] = true;
        }
        j = end;
    }
    int n = 0;
    for (int j = 0; j < kCodeLen; ++j)
        if (erase[static_cast<size_t>(j)]) list[n++] = static_cast<uint32_t>(kCodeLen - 1 - j);
    return n;
}

std::array<float, kNumSub>
transmission_levels(const std::array<Track, kNumSub>& dmamp,
                    const std::array<std::vector<int32_t>, kNumSub>& frame_pos) {
    constexpr int64_t kStep = 64;
    std::array<float, kNumSub> levels{};
    std::vector<float> v;
    for (int k = 0; k < kNumSub; ++k) {
        const std::vector<int32_t>& fp = frame_pos[static_cast<size_t>(k)];
        if (fp.size() < 2) continue;
        const Track& amp = dmamp[static_cast<size_t>(k)];
        v.clear();
        for (int64_t i = std::max<int64_t>(fp.front(), 0);
             i < std::min<int64_t>(fp.back(), amp.valid); i += kStep)
            v.push_back(amp.at(i));
        if (v.empty()) continue;
        auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        levels[static_cast<size_t>(k)] = *mid;
    }
    return levels;
}

void silent_flags(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                  const std::array<float, kNumSub>& levels, std::array<bool, kCodeLen>& silent) {
    SlotRatios r;
    slot_amplitude_ratios(grid, dmamp, r);
    for (int j = 0; j < kCodeLen; ++j) {
        int gone = 0;
        for (int k = 0; k < kNumSub; ++k) {
            const float level = levels[static_cast<size_t>(k)];
            // The stretch's largest amplitude itself: a ratio to the block's median says nothing
            // once most of the block is silent (the median is then 0, and so is every ratio).
            const float high = r.peak[static_cast<size_t>(j)][static_cast<size_t>(k)];
            if (level > 0.0f && high < kAmpGoneRatio * level) ++gone;
        }
        silent[static_cast<size_t>(j)] = gone >= kAmpSilentSubs;
    }
}

} // namespace tolvane
