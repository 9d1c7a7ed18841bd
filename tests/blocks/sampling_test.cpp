// Symbol sampling: the amplitude hill climb, the slot refinement walks and the reading of the
// received vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "acquisition/tone_fit.h"
#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "blocks/walks.h"
#include "demod/demod.h"

using namespace tolvane;

namespace {

// A buffer with room for the climb's window around `origin`.
struct ClimbBuf {
    static constexpr int kOrigin = 100;
    std::vector<float> v = std::vector<float>(600, 0.0f);
    float* at0() { return v.data() + kOrigin; }
};

// Track holding am_ref starting at offset s from the origin, and a gentle level elsewhere, so the
// correlation has a single strict peak at s.
ClimbBuf shifted_ref(int s) {
    ClimbBuf b;
    for (int i = 0; i < static_cast<int>(b.v.size()); ++i) {
        const int t = i - ClimbBuf::kOrigin - s;
        b.v[static_cast<size_t>(i)] =
            (t >= 0 && t < kAmRefLen) ? am_ref[static_cast<size_t>(t)] : 3300.0f + 0.5f * t;
    }
    return b;
}

float corr_at(const float* x, int d) {
    int best = 0;
    return best_shift_correlation(am_ref.data(), x + d, kAmRefLen, 1, &best);
}

TEST(FindLocalMaxAmp, FindsThePeakOffsetWithinReach) {
    for (int s : {-17, -9, -1, 0, 1, 2, 10, 18}) {
        SCOPED_TRACE(s);
        ClimbBuf b = shifted_ref(s);
        int off = 99;
        float val = -9.0f;
        ASSERT_EQ(find_local_max_amp(b.at0(), 18, &off, &val), 1);
        EXPECT_EQ(off, s);
        EXPECT_EQ(val, corr_at(b.at0(), s));
        EXPECT_NEAR(val, 1.0f, 1e-6f);
    }
}

TEST(FindLocalMaxAmp, NoPeakWithinEighteenStepsLeavesOutsUntouched) {
    for (int s : {-18, 19, 25, -30}) {
        SCOPED_TRACE(s);
        ClimbBuf b = shifted_ref(s);
        int off = 99;
        float val = -9.0f;
        EXPECT_EQ(find_local_max_amp(b.at0(), 18, &off, &val), 0);
        EXPECT_EQ(off, 99);
        EXPECT_EQ(val, -9.0f);
    }
}

TEST(FindLocalMaxAmp, DownwardClimbStopsAtOffsetZeroWithItsValue) {
    ClimbBuf b = shifted_ref(0);
    const float c0 = corr_at(b.at0(), 0);
    ASSERT_GT(c0, corr_at(b.at0(), 1));
    ASSERT_GT(c0, corr_at(b.at0(), -1));
    int off = 5;
    float val = 0.0f;
    ASSERT_EQ(find_local_max_amp(b.at0(), 18, &off, &val), 1);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(val, c0);
}

// A straight ramp correlates equally at every offset (each window is the previous one plus a
// constant, and the sums are exact), which gives equal values and flat tops on demand.
TEST(FindLocalMaxAmp, EqualValuesAtZeroAndOneOrAFlatTopAreNoPeak) {
    ClimbBuf ramp;
    for (size_t i = 0; i < ramp.v.size(); ++i) ramp.v[i] = static_cast<float>(i);
    ASSERT_EQ(corr_at(ramp.at0(), 0), corr_at(ramp.at0(), 1));
    int off = 7;
    float val = 3.0f;
    EXPECT_EQ(find_local_max_amp(ramp.at0(), 18, &off, &val), 0);

    // Upward: sample 0 differs, so corr(0) != corr(1) = corr(2) = ...
    // Downward: sample 181 differs, so corr(1) != corr(0) = corr(-1) = ...
    struct Case {
        int sample;
        float value;
    };
    int ran_up = 0;
    int ran_down = 0;
    for (Case c : {Case{0, 5000.0f}, Case{0, -5000.0f}, Case{181, 5000.0f}, Case{181, -5000.0f}}) {
        SCOPED_TRACE(c.sample);
        SCOPED_TRACE(c.value);
        ClimbBuf b = ramp;
        b.at0()[c.sample] = c.value;
        const float c0 = corr_at(b.at0(), 0);
        const float c1 = corr_at(b.at0(), 1);
        ASSERT_NE(c0, c1);
        // Only the climbs that head into the flat part are of interest here.
        const bool up = c1 > c0;
        if (up != (c.sample == 0)) continue;
        ASSERT_EQ(up ? corr_at(b.at0(), 2) : corr_at(b.at0(), -1), up ? c1 : c0);
        EXPECT_EQ(find_local_max_amp(b.at0(), 18, &off, &val), 0);
        EXPECT_EQ(off, 7);
        ++(up ? ran_up : ran_down);
    }
    EXPECT_GT(ran_up, 0);
    EXPECT_GT(ran_down, 0);
}

// ---------------------------------------------------------------------------------------------
// Neighbour-search walk with a scripted search.
// ---------------------------------------------------------------------------------------------
struct WalkCase {
    const char* what;
    std::vector<std::pair<int, int>> unmarked; // ranges [from, to] left unrefined, rest mark 1
    std::set<int> fails;                       // slots whose search fails
    std::vector<int> searched;                 // expected order of searches
};

std::vector<int> range(int from, int to, int step = 1) {
    std::vector<int> r;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step) r.push_back(i);
    return r;
}
std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NeighbourWalk, FollowsTheStateTable) {
    const std::vector<WalkCase> cases = {
        {"nothing marked", {{0, 309}}, {}, {}},
        {"everything marked", {}, {}, {}},
        {"one run, all succeed", {{100, 109}}, {}, range(100, 109)},
        {"forward stops at a failure, backward down to it",
         {{100, 109}},
         {103},
         cat(range(100, 103), range(109, 103, -1))},
        {"several runs",
         {{50, 52}, {100, 101}, {200, 203}},
         {},
         cat(cat(range(50, 52), range(100, 101)), range(200, 203))},
        {"short run failing in the middle", {{50, 52}}, {51}, {50, 51, 52, 51}},
        {"leading run worked backward only", {{0, 9}}, {}, range(9, 0, -1)},
        {"leading run backward until a failure", {{0, 9}}, {5}, range(9, 5, -1)},
        {"trailing run worked forward only", {{10, 309}}, {11}, {10, 11}},
        {"walk runs out of steps", {{300, 309}}, {}, range(300, 304)},
        {"failure at the first slot of a run", {{20, 24}}, {20}, cat({20}, range(24, 20, -1))},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t mark[kSlots];
        std::fill(mark, mark + kSlots, 1);
        for (auto [from, to] : c.unmarked)
            for (int i = from; i <= to; ++i) mark[i] = 0;
        uint8_t before[kSlots];
        std::copy(mark, mark + kSlots, before);
        std::vector<int> searched;
        auto search = [&](int m) {
            searched.push_back(m);
            return c.fails.count(m) == 0;
        };
        EXPECT_EQ(neighbour_walk(mark, search), 0);
        EXPECT_EQ(searched, c.searched);
        for (int i = 0; i < kSlots; ++i) {
            const bool ok_search =
                std::find(searched.begin(), searched.end(), i) != searched.end() &&
                c.fails.count(i) == 0;
            EXPECT_EQ(mark[i], ok_search ? 2 : before[i]) << "slot " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Interpolation walk.
// ---------------------------------------------------------------------------------------------
TEST(InterpolationWalk, NothingMarkedReproducesTheLinearPlacement) {
    double pos[kSlots];
    uint8_t mark[kSlots];
    place_slots(1234, 1234 + 27901, pos, mark);
    double lin[kSlots];
    std::copy(pos, pos + kSlots, lin);
    interpolation_walk(pos, mark);
    EXPECT_EQ(mark[0], 0);
    EXPECT_EQ(mark[309], 0);
    for (int i = 1; i < 309; ++i) {
        EXPECT_NEAR(pos[i], lin[i], 1e-9) << i;
        EXPECT_EQ(mark[i], 3) << i;
    }
    EXPECT_EQ(pos[0], 1234.0);
    EXPECT_NEAR(pos[309], 1234.0 + 309 * 27901.0 / 310.0, 1e-9);
}

TEST(InterpolationWalk, FillsRunsBetweenTheirNeighbours) {
    struct Case {
        const char* what;
        int from, to;     // unmarked run [from, to]
        int anchor, stop; // slots interpolated between
    };
    const Case cases[] = {
        {"inner run", 10, 19, 9, 20},
        {"leading run anchored on unrefined slot 0", 0, 4, 0, 5},
        {"trailing run closed by unrefined slot 309", 300, 309, 299, 309},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double pos[kSlots];
        uint8_t mark[kSlots];
        for (int i = 0; i < kSlots; ++i) {
            pos[i] = 1000.0 + 90.0 * i + ((i * 7) % 5); // refined slots off the straight line
            mark[i] = (i % 2) ? 1 : 2;
        }
        for (int i = c.from; i <= c.to; ++i) {
            pos[i] = -1.0;
            mark[i] = 0;
        }
        pos[c.anchor] = 500.0;
        pos[c.stop] = 500.0 + 10.0 * (c.stop - c.anchor);
        double want[kSlots];
        std::copy(pos, pos + kSlots, want);
        for (int x = c.anchor + 1; x < c.stop; ++x) want[x] = 500.0 + 10.0 * (x - c.anchor);
        interpolation_walk(pos, mark);
        for (int i = 0; i < kSlots; ++i) {
            EXPECT_NEAR(pos[i], want[i], 1e-9) << i;
            const bool filled = i > c.anchor && i < c.stop;
            const int want_mark = filled ? 3 : (i >= c.from && i <= c.to) ? 0 : (i % 2) ? 1 : 2;
            EXPECT_EQ(mark[i], want_mark) << i;
        }
    }
}

TEST(InterpolationWalk, EverythingMarkedChangesNothing) {
    double pos[kSlots];
    uint8_t mark[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        pos[i] = i * i * 0.5;
        mark[i] = 1 + i % 2;
    }
    interpolation_walk(pos, mark);
    for (int i = 0; i < kSlots; ++i) {
        EXPECT_EQ(pos[i], i * i * 0.5);
        EXPECT_EQ(mark[i], 1 + i % 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole-block sampling on synthetic tracks.
// ---------------------------------------------------------------------------------------------
// Amplitude track with one am_ref-shaped pattern per symbol: a raised cosine of period 90 whose
// highs fall `shift` samples after the linear slot positions p0 + 90 i.
void fill_symbol_pattern(Track& t, int32_t p0, int shift) {
    for (int64_t i = 0; i < t.valid; ++i) {
        const double ph = 2.0 * M_PI * static_cast<double>(i - p0 - shift) / 90.0;
        t.data()[i] = static_cast<float>(3500.0 + 1200.0 * std::cos(ph));
    }
}

TEST(SampleBlock, SlotsMoveOntoThePatternAndReadTheirValues) {
    Tracks tracks;
    auto& dmamp = tracks.dmamp;
    auto& dif7n = tracks.dif7n;
    std::array<std::vector<int32_t>, kNumSub> frame_pos;
    const int32_t p0 = 5000;
    const int32_t p1 = p0 + 310 * 90;
    const int shift = 4;
    for (int k = 0; k < kNumSub; ++k) {
        frame_pos[k] = {p0, p1};
        dmamp[k].reset(p1 + 2000);
        dif7n[k].reset(p1 + 2000);
        // Sub-carrier 3 carries no pattern: its slots are interpolated.
        if (k != 3) fill_symbol_pattern(dmamp[k], p0, shift);
        for (int64_t i = 0; i < dif7n[k].valid; ++i)
            dif7n[k].data()[i] = static_cast<float>(i % 1000) * 0.001f + static_cast<float>(k);
    }
    SlotGrid grid;
    EXPECT_EQ(sample_block(0, frame_pos, dmamp, grid), 0);
    for (int k = 0; k < kNumSub; ++k) {
        SCOPED_TRACE(k);
        for (int i = 0; i < kSlots; ++i) {
            const double lin = p0 + 90.0 * i;
            if (k == 3) {
                EXPECT_NEAR(grid.pos[k][i], lin, 1e-7) << i;
                EXPECT_EQ(grid.mark[k][i], (i == 0 || i == 309) ? 0 : 3) << i;
            } else {
                EXPECT_NEAR(grid.pos[k][i], lin + shift, 1e-7) << i;
                EXPECT_EQ(grid.mark[k][i], 1) << i;
            }
        }
    }
    float cv[kNumSub];
    for (int j : {0, 17, 305}) {
        read_chan_val(grid, dif7n, j, cv);
        for (int k = 0; k < kNumSub; ++k) {
            const int64_t i = p0 + 90 * (j + 4) + (k == 3 ? 0 : shift);
            EXPECT_EQ(cv[k], dif7n[k].data()[i]) << j << " " << k;
        }
    }
}

// Amplitude track with am_ref at `at` + 3, a gentle level elsewhere and a ramp of slope g on
// top: the steeper the ramp, the lower the climb's peak correlation.
void fill_ramped_pattern(Track& t, int64_t at, double g) {
    for (int64_t i = 0; i < t.valid; ++i) {
        const int64_t r = i - at - 3;
        const double base = (r >= 0 && r < kAmRefLen) ? am_ref[static_cast<size_t>(r)]
                                                      : 3300.0 + 0.5 * static_cast<double>(r);
        t.data()[i] = static_cast<float>(base + g * static_cast<double>(i - at));
    }
}

// The two searches accept a peak above 0.6 and above 0.5 respectively: a slot whose peak lies
// between the two is refined by the neighbour search only, one below both by neither.
TEST(SampleBlock, SearchThresholds) {
    struct Band {
        float lo, hi;
        int independent_mark; // after the independent search
        int neighbour_mark;   // after the neighbour search, when the slot sits in a run
    };
    const Band bands[] = {
        {0.62f, 0.70f, 1, 2},
        {0.52f, 0.58f, 0, 2},
        {0.40f, 0.48f, 0, 0},
    };
    const int64_t at = 1000;
    Track amp;
    amp.reset(3000);
    for (const Band& band : bands) {
        SCOPED_TRACE(band.lo);
        // Steepen the ramp until the peak falls into the band.
        double g = 0.0;
        int off = 0;
        float val = 1.0f;
        bool found = false;
        for (int step = 0; step < 4000 && !found; ++step) {
            g = 0.25 * step;
            fill_ramped_pattern(amp, at, g);
            found =
                find_local_max_amp_at(amp, at, &off, &val) == 1 && val > band.lo && val < band.hi;
        }
        ASSERT_TRUE(found);
        SCOPED_TRACE(g);
        SCOPED_TRACE(val);

        // Every slot at the same place: all or none refined by the independent search.
        double pos[kSlots];
        uint8_t mark[kSlots];
        std::fill(pos, pos + kSlots, static_cast<double>(at) + 0.25);
        std::fill(mark, mark + kSlots, uint8_t{0});
        refine_slots_independent(amp, pos, mark);
        for (int i = 0; i < kSlots; ++i) {
            EXPECT_EQ(mark[i], band.independent_mark) << i;
            EXPECT_EQ(pos[i], at + 0.25 + (band.independent_mark ? off : 0)) << i;
        }

        // Slot 100 left alone in a refined neighbourhood: the neighbour search works it.
        std::fill(pos, pos + kSlots, static_cast<double>(at) + 0.25);
        std::fill(mark, mark + kSlots, uint8_t{1});
        mark[100] = 0;
        EXPECT_EQ(refine_slots_neighbours(amp, pos, mark), 0);
        const int want = band.neighbour_mark;
        EXPECT_EQ(mark[100], want);
        EXPECT_EQ(pos[100], at + 0.25 + (want == 2 ? off : 0));
    }
}

// Framing positions far outside the tracks: every read stays in the storage and reads zeros.
TEST(SampleBlock, SlotsOutsideTheTracksReadZero) {
    Tracks tracks;
    auto& dmamp = tracks.dmamp;
    auto& dif7n = tracks.dif7n;
    std::array<std::vector<int32_t>, kNumSub> frame_pos;
    const int32_t starts[kNumSub] = {-2000000, -30000, -100, 0, 900, 60000, 2000000000, 1999999000};
    for (int k = 0; k < kNumSub; ++k) {
        frame_pos[k] = {starts[k], starts[k] + 310 * 90};
        dmamp[k].reset(1000);
        dif7n[k].reset(1000);
        fill_symbol_pattern(dmamp[k], 0, 0);
        for (int64_t i = 0; i < 1000; ++i) dif7n[k].data()[i] = 1.0f;
    }
    SlotGrid grid;
    sample_block(0, frame_pos, dmamp, grid);
    float cv[kNumSub];
    read_chan_val(grid, dif7n, 305, cv);
    for (int k = 0; k < kNumSub; ++k) EXPECT_EQ(cv[k], 0.0f) << k;
    // A missing framing position places the block at 0.
    frame_pos[0].clear();
    sample_block(0, frame_pos, dmamp, grid);
    EXPECT_EQ(grid.pos[0][0], 0.0);
}

} // namespace
