// The signature of a slip inside a block: corrections that the decoded word itself explains when
// shifted by a whole number of channel positions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "blocks/blocks.h"

namespace tolvane {

namespace {

// Whether the first n of v hold at least kSlipValues distinct values.
bool varied(const std::array<uint32_t, kCodeLen>& v, int n) {
    int count = 0;
    for (int i = 0; i < n && count < kSlipValues; ++i) {
        bool seen = false;
        for (int k = 0; k < i && !seen; ++k)
            seen = v[static_cast<size_t>(k)] == v[static_cast<size_t>(i)];
        if (!seen) ++count;
    }
    return count >= kSlipValues;
}

constexpr std::array<float, 4> kFramingLevels = {0.0f, 3.0f, 3.0f, 0.0f};

// Position of slot i of sub-carrier k: the grid's own inside it, beyond its ends at the spacing of
// its last 8 slots there.
double slot_position(const SlotGrid& g, int k, int i) {
    const double* p = g.pos[k];
    if (i < 0) return p[0] + i * ((p[8] - p[0]) / 8.0);
    if (i >= kSlots)
        return p[kSlots - 1] + (i - (kSlots - 1)) * ((p[kSlots - 1] - p[kSlots - 9]) / 8.0);
    return p[i];
}

// Misfit of the framing levels read at slots first .. first + 3 on sub-carrier k.
float framing_misfit(const SlotGrid& g, const Track& dif7n, int k, int first) {
    float sum = 0.0f;
    for (int m = 0; m < 4; ++m) {
        const double x = slot_position(g, k, first + m);
        const float v = dif7n.at(static_cast<int64_t>(std::floor(x + 0.5)));
        sum += std::min(std::fabs(v - kFramingLevels[static_cast<size_t>(m)]), 3.0f);
    }
    return sum;
}

// Where the framing sequence near slot `at` is read (see FramingPlaces): the shift most of the
// sub-carriers that show one agree on, when at least kFramingSubs show one; whether it fits at
// the grid's own place on at least kFramingSubs.
struct FramingEnd {
    int shift = 0;
    bool fits = false;
};
FramingEnd framing_end(const SlotGrid& g, const std::array<Track, kNumSub>& dif7n, int at) {
    std::array<int, 2 * kFramingReach + 1> votes{};
    int shown = 0, fit_here = 0;
    for (int k = 0; k < kNumSub; ++k) {
        const Track& t = dif7n[static_cast<size_t>(k)];
        const float own = framing_misfit(g, t, k, at);
        if (own <= kFramingFit) ++fit_here;
        int best = 0;
        float best_fit = 0.0f;
        for (int s = -kFramingReach; s <= kFramingReach; ++s) {
            if (s == 0) continue;
            const float fit = framing_misfit(g, t, k, at + s);
            if (best == 0 || fit < best_fit) {
                best = s;
                best_fit = fit;
            }
        }
        if (best_fit <= kFramingFit && own >= best_fit + kFramingGap) {
            ++votes[static_cast<size_t>(best + kFramingReach)];
            ++shown;
        }
    }
    FramingEnd e;
    e.fits = fit_here >= kFramingSubs;
    if (shown < kFramingSubs) return e;
    for (int s = -kFramingReach; s <= kFramingReach; ++s)
        if (votes[static_cast<size_t>(s + kFramingReach)] >
            votes[static_cast<size_t>(e.shift + kFramingReach)])
            e.shift = s;
    return e;
}

} // namespace

FramingPlaces framing_places(const SlotGrid& grid, const std::array<Track, kNumSub>& dif7n) {
    const FramingEnd start = framing_end(grid, dif7n, 0);
    const FramingEnd end = framing_end(grid, dif7n, kSlots);
    FramingPlaces f;
    // A slip beside a framing sequence leaves the grid off at that end only, the other end in
    // place, and the code word read right from the slip on.
    if (start.shift != 0 && !end.fits) f.start_shift = start.shift;
    if (end.shift != 0 && !start.fits) f.end_shift = end.shift;
    return f;
}

SlipSignature slip_signature(const std::array<uint32_t, kCodeLen>& decided,
                             const std::array<uint32_t, kCodeLen>& word) {
    auto d = [&](int j) { return decided[static_cast<size_t>(kCodeLen - 1 - j)]; };
    auto c = [&](int j) { return word[static_cast<size_t>(kCodeLen - 1 - j)]; };
    SlipSignature best;
    std::array<uint32_t, kCodeLen> values{}; // received values of the stretch's corrections
    for (int s = -kSlipMaxShift; s <= kSlipMaxShift; ++s) {
        if (s == 0) continue;
        int run = 0, first = -1, noise = 0;
        for (int j = 0; j < kCodeLen; ++j) {
            const int at = j + s;
            bool brk = at < 0 || at >= kCodeLen;
            if (!brk) {
                const uint32_t cj = c(j), cs = c(at), dj = d(j);
                if (cj == cs) continue; // the shift cannot tell here
                if (dj == cs) {         // received as the shifted neighbour: explained
                    if (run == 0) first = j;
                    values[static_cast<size_t>(run++)] = dj;
                    noise = 0;
                    if (run > best.run && varied(values, run)) best = {run, s, first};
                    continue;
                }
                brk = dj == cj || ++noise > kSlipNoiseGap; // read right, or too much noise
            }
            if (brk) {
                run = 0;
                first = -1;
                noise = 0;
            }
        }
    }
    return best;
}

int foreign_run(const BlockOutcome& out) {
    std::array<uint32_t, kCodeLen> values{};
    int best = 0, run = 0, doubtful = 0;
    for (int j = 0; j < kCodeLen; ++j) {
        const size_t p = static_cast<size_t>(kCodeLen - 1 - j);
        if (out.decided[p] == out.word[p] || (!out.tally.clean[p] && ++doubtful > kSlipNoiseGap)) {
            run = 0;
            doubtful = 0;
            continue;
        }
        if (!out.tally.clean[p]) continue;
        doubtful = 0;
        values[static_cast<size_t>(run++)] = out.decided[p];
        if (run > best && varied(values, run)) best = run;
    }
    return best;
}

} // namespace tolvane
