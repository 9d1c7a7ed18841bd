// Symbol sampling: placing the 310 symbol slots of a block on each sub-carrier's tracks,
// refining them onto the amplitude pattern of the symbols, and reading the received vectors.
#include <algorithm>
#include <cmath>

#include "acquisition/tone_fit.h"
#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "blocks/walks.h"
#include "parallel/parallel_for.h"

namespace tolvane {

namespace {

// Expected amplitude-track shape over two symbol periods (high at both ends and in the middle,
// dips a quarter and three quarters in), 181 values and three zeros of padding.
constexpr std::array<float, kAmRefLen + 3> kAmRef = {
    4304.8604f, 4298.9824f, 4290.362f,  4279.179f,  4265.187f,  4248.3496f, 4228.365f,  4205.3506f,
    4179.563f,  4150.645f,  4118.8105f, 4083.9836f, 4046.193f,  4005.5894f, 3961.8767f, 3915.1719f,
    3865.7747f, 3813.5198f, 3758.4429f, 3700.9683f, 3641.1602f, 3579.0325f, 3514.7278f, 3448.6604f,
    3380.8726f, 3311.609f,  3240.9248f, 3169.2124f, 3097.07f,   3024.5776f, 2952.281f,  2880.5173f,
    2809.8313f, 2740.7903f, 2673.7068f, 2609.2102f, 2548.1116f, 2490.8596f, 2438.1086f, 2390.721f,
    2349.3022f, 2314.4697f, 2286.775f,  2266.8557f, 2254.9902f, 2251.5522f, 2256.5676f, 2270.1353f,
    2292.244f,  2322.624f,  2360.899f,  2406.6184f, 2459.268f,  2518.277f,  2582.9731f, 2652.7312f,
    2726.9492f, 2804.9243f, 2886.094f,  2969.8118f, 3055.528f,  3142.6855f, 3230.8252f, 3319.4253f,
    3408.0603f, 3496.2417f, 3583.7056f, 3670.0105f, 3754.8567f, 3837.9185f, 3918.8574f, 3997.4888f,
    4073.4607f, 4146.5703f, 4216.6064f, 4283.3687f, 4346.655f,  4406.3145f, 4462.2f,    4514.125f,
    4561.9756f, 4605.577f,  4644.907f,  4679.773f,  4710.1807f, 4735.877f,  4757.0415f, 4773.4556f,
    4785.2007f, 4792.1577f, 4794.3057f, 4791.721f,  4784.301f,  4772.111f,  4755.1646f, 4733.5044f,
    4707.187f,  4676.2886f, 4640.8677f, 4601.0254f, 4556.8335f, 4508.3735f, 4455.8276f, 4399.259f,
    4338.882f,  4274.699f,  4207.088f,  4136.101f,  4062.0544f, 3985.0566f, 3905.3782f, 3823.297f,
    3739.0417f, 3652.9224f, 3565.2292f, 3476.306f,  3386.5298f, 3296.2798f, 3205.9417f, 3116.0007f,
    3026.8645f, 2939.1003f, 2853.2312f, 2769.7927f, 2689.379f,  2612.624f,  2540.219f,  2472.7864f,
    2410.9556f, 2355.4153f, 2306.7163f, 2265.387f,  2231.9766f, 2206.779f,  2190.1543f, 2182.2148f,
    2182.91f,   2192.1113f, 2209.5945f, 2234.8018f, 2267.2249f, 2306.4705f, 2351.8403f, 2402.5334f,
    2457.9055f, 2517.395f,  2580.3657f, 2646.158f,  2713.8918f, 2783.3328f, 2853.7527f, 2924.7104f,
    2995.7944f, 3066.4937f, 3136.72f,   3206.0942f, 3274.1367f, 3340.7612f, 3405.8113f, 3468.7715f,
    3529.5183f, 3588.074f,  3644.2754f, 3697.8022f, 3748.691f,  3796.9202f, 3842.557f,  3885.468f,
    3925.2795f, 3962.3386f, 3996.3972f, 4027.5127f, 4055.713f,  4080.8645f, 4103.3306f, 4123.067f,
    4139.885f,  4154.076f,  4165.727f,  4174.613f,  4180.8623f, 0.0f,       0.0f,       0.0f,
};

// Scans the half-open range from..to at compile time; the strict comparison keeps the first of
// equal values.
constexpr int argmax(int from, int to) {
    int best = from;
    for (int i = from; i < to; ++i)
        if (kAmRef[static_cast<size_t>(i)] > kAmRef[static_cast<size_t>(best)]) best = i;
    return best;
}
constexpr int argmin(int from, int to) {
    int best = from;
    for (int i = from; i < to; ++i)
        if (kAmRef[static_cast<size_t>(i)] < kAmRef[static_cast<size_t>(best)]) best = i;
    return best;
}
// These checks stop the build if an edit to the table changes its ends or the zero padding, or
// moves the peak from index 90 or the dips from 45 and 135, the middle and the quarter points of
// the 181 values.
static_assert(kAmRef[0] == 4304.8604f && kAmRef[180] == 4180.8623f);
static_assert(kAmRef[181] == 0.0f && kAmRef[182] == 0.0f && kAmRef[183] == 0.0f);
static_assert(argmax(0, kAmRefLen) == 90 && kAmRef[90] == 4794.3057f);
static_assert(argmin(0, 90) == 45 && argmin(90, kAmRefLen) == 135);

// The correlation a peak must exceed, strictly, to move a slot: stricter in the pass that takes
// each slot by itself than in the neighbour walk.
constexpr float kIndependentThreshold = 0.6f;
constexpr float kNeighbourThreshold = 0.5f;

inline int64_t round_pos(double x) {
    return static_cast<int64_t>(std::floor(x + 0.5));
}

} // namespace

const std::array<float, kAmRefLen + 3> am_ref = kAmRef;

namespace {

// Correlations of am_ref with the track at the climb's offsets -n .. n + 1, formed as the climb
// reaches them: eight neighbouring offsets at a time in the direction it goes, each exactly the
// value a single-offset correlation gives.
class ClimbCorr {
  public:
    // Keeps a reference to ref, which must outlive this object. The arrays are sized for
    // kClimbSteps, so a longer climb bypasses them and correlates one offset per call.
    ClimbCorr(const XcorRef& ref, const float* track, int n)
        : ref_(ref), track_(track), lo_(-n), hi_(n + 1), cached_(n <= kClimbSteps) {}
    // With the cache in use, o must lie in -n .. n + 1, since it indexes the arrays unchecked; dir
    // is 1 or -1 and only decides which way a batch extends.
    float at(int o, int dir) {
        if (!cached_) {
            float v;
            xcor_shifts(ref_, track_ + o, 1, &v);
            return v;
        }
        const size_t i = static_cast<size_t>(o - lo_);
        if (!have_[i]) {
            // at(0, 1) fills offsets 0 to 7, so the climb's second call, at(1, 1), costs nothing;
            // a climb that then turns down asks for -1 with dir -1 and fills -8 to -1. The
            // clamping below keeps a batch inside the arrays and inside the offsets the climb may
            // visit.
            int first = o, last = o + dir * (kAhead - 1);
            if (first > last) std::swap(first, last);
            first = std::max(first, lo_);
            last = std::min(last, hi_);
            xcor_shifts(ref_, track_ + first, static_cast<unsigned>(last - first + 1),
                        v_.data() + (first - lo_));
            for (int j = first; j <= last; ++j) have_[static_cast<size_t>(j - lo_)] = true;
        }
        return v_[i];
    }

  private:
    static constexpr int kAhead = 8;
    const XcorRef& ref_;
    const float* track_;
    int lo_, hi_;
    bool cached_;
    // Offsets -n .. n + 1 make 2n + 2 entries; offset o is stored at o - lo_.
    std::array<float, 2 * kClimbSteps + 2> v_{};
    std::array<bool, 2 * kClimbSteps + 2> have_{};
};

// Compares offsets 0 and 1 to pick the uphill direction, then steps until the correlation falls.
// With 0.5, 0.7, 0.8, 0.6 at offsets 0 to 3 it goes up, sees the fall at 3 and reports offset 2
// with 0.8. Returns 1 for a peak; on 0 off and val are left untouched, so callers must test the
// result first.
int climb(const XcorRef& ref, const float* track, int n, int* off, float* val) {
    ClimbCorr corr(ref, track, n);
    const float c0 = corr.at(0, 1);
    const float c1 = corr.at(1, 1);
    if (c0 == c1) return 0;
    int dir = -1;
    int o = 0;
    float run = c0;
    if (c1 > c0) {
        dir = 1;
        o = 1;
        run = c1;
    }
    for (int s = 0; s < n; ++s) {
        o += dir;
        const float v = corr.at(o, dir);
        if (v == run) return 0; // a flat top is no peak
        // The fall shows one step late, so the peak is the offset before this one.
        if (run > v) {
            *off = o - dir;
            *val = run;
            return 1;
        }
        run = v;
    }
    // Still rising after n steps: the top lies out of reach, and the last value is not reported as
    // a peak.
    return 0;
}

// The window starts kClimbBefore samples ahead of i, so that w + kClimbBefore is sample i and the
// climb can use negative offsets. The window is used only while scratch is in scope.
int climb_at(const XcorRef& ref, const Track& amp, int64_t i, int* off, float* val) {
    float scratch[kClimbWindow];
    const float* w = amp.window(i - kClimbBefore, kClimbWindow, scratch);
    return climb(ref, w + kClimbBefore, kClimbSteps, off, val);
}

XcorRef am_reference() {
    return xcor_reference(am_ref.data(), kAmRefLen);
}

// Climbs from each slot's rounded position but adds the whole-sample offset to the unrounded one,
// keeping the fraction: 1000.4 climbs from 1000, and an offset of -2 gives 998.4. A slot without a
// strong enough peak keeps its position and its mark for the later passes.
void refine_independent(const XcorRef& ref, const Track& amp, double* pos, uint8_t* mark) {
    for (int i = 0; i < kSlots; ++i) {
        int off = 0;
        float val = 0.0f;
        if (climb_at(ref, amp, round_pos(pos[i]), &off, &val) == 1 && val > kIndependentThreshold) {
            pos[i] += off;
            mark[i] = 1;
        }
    }
}

// The callback moves the slot and reports success; it does not touch mark itself, which is handed
// to the walk.
int refine_neighbours(const XcorRef& ref, const Track& amp, double* pos, uint8_t* mark) {
    return neighbour_walk(mark, [&](int m) {
        int off = 0;
        float val = 0.0f;
        if (climb_at(ref, amp, round_pos(pos[m]), &off, &val) == 1 && val > kNeighbourThreshold) {
            pos[m] += off;
            return true;
        }
        return false;
    });
}

} // namespace

// Builds the reference on every call; loops over many slots should build it once, as
// sample_subcarrier does. The track must be readable before its pointer, since offsets go down to
// -n.
int find_local_max_amp(const float* track, int n, int* off, float* val) {
    return climb(am_reference(), track, n, off, val);
}

int find_local_max_amp_at(const Track& amp, int64_t i, int* off, float* val) {
    return climb_at(am_reference(), amp, i, off, val);
}

// Spaces the slots evenly from p0, with p1 being where the next block starts: 1000 and 28900 give
// a step of 90 over 310 slots, and the last slot lies one step short of p1. Clears every mark, so
// it must run before the refining passes.
void place_slots(int32_t p0, int32_t p1, double* pos, uint8_t* mark) {
    const double step = (static_cast<double>(p1) - static_cast<double>(p0)) / kSlots;
    pos[0] = static_cast<double>(p0);
    mark[0] = 0;
    for (int i = 1; i < kSlots; ++i) {
        pos[i] = pos[i - 1] + step;
        mark[i] = 0;
    }
}

void refine_slots_independent(const Track& amp, double* pos, uint8_t* mark) {
    refine_independent(am_reference(), amp, pos, mark);
}

int refine_slots_neighbours(const Track& amp, double* pos, uint8_t* mark) {
    return refine_neighbours(am_reference(), amp, pos, mark);
}

int interpolate_slots(double* pos, uint8_t* mark) {
    return interpolation_walk(pos, mark);
}

// Runs the passes in a fixed order: even placement, independent peaks, neighbour walk with the
// lower threshold, then interpolation. Each relies on the positions and marks left by the one
// before.
int sample_subcarrier(int32_t b, int k, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                      const std::array<Track, kNumSub>& dmamp, SlotGrid& grid) {
    const std::vector<int32_t>& fp = frame_pos[k];
    // A block needs its own framing position and the next one. Without both, p0 and p1 are 0 and
    // every slot starts at sample 0, so the grid still gets defined values.
    const bool have = b >= 0 && static_cast<size_t>(b) + 1 < fp.size();
    const int32_t p0 = have ? fp[static_cast<size_t>(b)] : 0;
    const int32_t p1 = have ? fp[static_cast<size_t>(b) + 1] : 0;
    double* pos = grid.pos[k];
    uint8_t* mark = grid.mark[k];
    place_slots(p0, p1, pos, mark);
    const XcorRef ref = am_reference(); // the reference's sums, once for all slots
    refine_independent(ref, dmamp[k], pos, mark);
    const int r3 = refine_neighbours(ref, dmamp[k], pos, mark);
    const int r4 = interpolate_slots(pos, mark);
    // A nonzero interpolation result takes precedence over that of the neighbour walk.
    return r4 != 0 ? r4 : r3;
}

// Carries on after a nonzero result so that every sub-carrier's grid is filled; the last nonzero
// result is returned.
int sample_block(int32_t b, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                 const std::array<Track, kNumSub>& dmamp, SlotGrid& grid) {
    int status = 0;
    for (int k = 0; k < kNumSub; ++k) {
        const int r = sample_subcarrier(b, k, frame_pos, dmamp, grid);
        if (r != 0) status = r;
    }
    return status;
}

// Vector j is read at slot j + 4, skipping the block's first four slots, so j + 4 must stay below
// kSlots. cv needs room for kNumSub values.
void read_chan_val(const SlotGrid& grid, const std::array<Track, kNumSub>& dif7n, int j,
                   float* cv) {
    for (int k = 0; k < kNumSub; ++k) cv[k] = dif7n[k].at(round_pos(grid.pos[k][j + 4]));
}

BlockGrids sample_blocks(const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                         const std::array<Track, kNumSub>& dmamp, int32_t nblock, int threads,
                         const std::atomic<bool>* cancel) {
    BlockGrids g;
    const size_t n = static_cast<size_t>(std::max<int32_t>(nblock, 0));
    g.grid.resize(n);
    g.walk.resize(n);
    parallel_for(static_cast<int>(n) * kNumSub, threads, [&](int piece) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return;
        const size_t b = static_cast<size_t>(piece / kNumSub);
        const int k = piece % kNumSub;
        g.walk[b][static_cast<size_t>(k)] =
            sample_subcarrier(static_cast<int32_t>(b), k, frame_pos, dmamp, g.grid[b]);
    });
    return g;
}

} // namespace tolvane
