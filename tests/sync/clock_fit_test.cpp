// Clock lines, final block period, repaired positions, level removal, the second-pass decision
// and the fixing of the framing, on synthetic tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "demod/demod.h"
#include "output/sink.h"
#include "sync/sync.h"
#include "sync/sync_internal.h"
#include "tests/common/sync_tracks.h"

using namespace tolvane;

namespace {

TEST(ClockLine, ExactLineThroughConfirmedPositionsOnly) {
    const int n = 8;
    std::vector<int32_t> pos(n);
    std::vector<uint8_t> good(n, 1);
    for (int f = 0; f < n; ++f) pos[f] = 500 + 27910 * f;
    good[2] = good[5] = 0;
    pos[2] = -77777; // unconfirmed positions take no part
    pos[5] = 999999;
    float slope = -1, offset = -1;
    ASSERT_TRUE(clock_line(pos.data(), good.data(), n, &slope, &offset));
    EXPECT_EQ(slope, 27910.0f);
    EXPECT_EQ(offset, 500.0f);

    // Two or fewer confirmed positions: no line, outputs untouched.
    std::vector<uint8_t> two(n, 0);
    two[1] = two[6] = 1;
    slope = offset = -1;
    EXPECT_FALSE(clock_line(pos.data(), two.data(), n, &slope, &offset));
    EXPECT_EQ(slope, -1.0f);
    EXPECT_EQ(offset, -1.0f);
}

TEST(ClockLine, LongTrainsKeepWholeSamples) {
    // 715 sequences: the sum of positions passes 2^24 by far; the line must stay exact.
    const int n = 715;
    std::vector<int32_t> pos(n);
    std::vector<uint8_t> good(n, 1);
    for (int f = 0; f < n; ++f) pos[f] = 3001 + 28003 * f;
    float slope = 0, offset = 0;
    ASSERT_TRUE(clock_line(pos.data(), good.data(), n, &slope, &offset));
    EXPECT_EQ(slope, 28003.0f);
    EXPECT_EQ(offset, 3001.0f);
}

TEST(FinalBlockPeriod, FromZeroToFourLinesWithClamp) {
    const struct {
        std::vector<float> slopes;
        float cpb, expect;
    } cases[] = {
        {{}, 27900.0f, 27900.0f},
        {{27950.0f}, 27900.0f, 27925.0f},
        {{27950.0f, 28000.0f}, 27900.0f, 27950.0f},
        {{27910.0f, 27850.0f, 27900.0f}, 27900.0f, 27900.0f},           // median of three
        {{27850.0f, 27900.0f, 27910.0f, 27920.0f}, 27900.0f, 27905.0f}, // outer two left out
        {{40000.0f}, 27900.0f, 28179.0f},                               // clamped above
        {{}, 20000.0f, 27621.0f},                                       // clamped below
        {{1.0f, 2.0f, 3.0f}, 27900.0f, 27621.0f},
        {{28179.0f, 28179.0f, 28179.0f}, 27900.0f, 28179.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(final_block_period(c.slopes.data(), static_cast<int>(c.slopes.size()), c.cpb),
                  c.expect)
            << c.slopes.size();
}

TEST(RepairUnconfirmed, UnconfirmedLandOnTheLineConfirmedStay) {
    const int n = 715;
    const float period = 27900.123f, offset = 100.25f;
    std::vector<int32_t> pos(n, 42);
    std::vector<uint8_t> good(n, 0);
    good[3] = good[700] = 1;
    repair_unconfirmed(pos.data(), good.data(), n, period, offset);
    EXPECT_EQ(pos[3], 42);
    EXPECT_EQ(pos[700], 42);
    // 714 * 27900.123046875 + 100.25 + 0.5 = 19920788.6... (product in double)
    EXPECT_EQ(pos[714], 19920788);
    EXPECT_EQ(pos[0], 100);
    EXPECT_EQ(pos[1], 28000);
    for (int f = 0; f < n; ++f) {
        if (!good[f]) {
            EXPECT_EQ(pos[f], static_cast<int32_t>(std::floor(f * 27900.123046875 + 100.25 + 0.5)));
        }
    }
}

// Level removal cases: positions, confirmation flags, levels, and the segments (P0, B0, P1, B1)
// that must have been subtracted from a track of constant 10.
struct Segment {
    int64_t p0;
    double b0;
    int64_t p1;
    double b1;
};

struct LevelCase {
    const char* name;
    std::vector<int32_t> pos;
    std::vector<uint8_t> good;
    std::vector<float> bias;
    std::vector<Segment> segments;
};

TEST(RemoveLevel, WalkOverConfirmedAndUnconfirmedSequences) {
    const LevelCase cases[] = {
        {"all confirmed",
         {100, 300, 500, 700},
         {1, 1, 1, 1},
         {0.5f, 1.0f, -0.5f, 0.25f},
         {{100, 0.5, 300, 1.0}, {300, 1.0, 500, -0.5}, {500, -0.5, 700, 0.25}}},
        {"first unconfirmed",
         {100, 300, 500, 700},
         {0, 1, 1, 1},
         {0.0f, 1.0f, -0.5f, 0.25f},
         {{100, 0.0, 300, 1.0}, {300, 1.0, 500, -0.5}, {500, -0.5, 700, 0.25}}},
        {"two unconfirmed first",
         {100, 300, 500, 700},
         {0, 0, 1, 1},
         {0.0f, 0.0f, -0.5f, 0.25f},
         {{100, 0.0, 500, -0.5}, {500, -0.5, 700, 0.25}}},
        {"gap in the middle",
         {100, 300, 500, 700},
         {1, 0, 1, 1},
         {0.5f, 0.0f, -0.5f, 0.25f},
         {{100, 0.5, 500, -0.5}, {500, -0.5, 700, 0.25}}},
        {"one unconfirmed at the end",
         {100, 300, 500, 700},
         {1, 1, 1, 0},
         {0.5f, 1.0f, -0.5f, 0.0f},
         {{100, 0.5, 300, 1.0}, {300, 1.0, 500, -0.5}}},
        {"two unconfirmed at the end",
         {100, 300, 500, 700},
         {1, 1, 0, 0},
         {0.5f, 1.0f, 0.0f, 0.0f},
         {{100, 0.5, 300, 1.0}, {300, 1.0, 700, 0.0}}},
        {"none confirmed", {100, 300, 500, 700}, {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
        {"only the first confirmed",
         {100, 300, 500},
         {1, 0, 0},
         {0.5f, 0, 0},
         {{100, 0.5, 500, 0.0}}},
        {"equal positions", {100, 100, 300}, {1, 1, 1}, {0.5f, 1.0f, 2.0f}, {{100, 1.0, 300, 2.0}}},
        {"segments clamped to the valid part",
         {-50, 300, 1200},
         {1, 1, 1},
         {0.5f, 1.0f, 2.0f},
         {{-50, 0.5, 300, 1.0}, {300, 1.0, 1200, 2.0}}},
    };
    const int64_t len = 1000;
    for (const auto& c : cases) {
        Track t;
        t.reset(len);
        for (int64_t i = 0; i < len; ++i) t.data()[i] = 10.0f;
        std::vector<double> expect(len, 10.0);
        for (const auto& s : c.segments)
            for (int64_t j = s.p0; j < s.p1; ++j)
                if (j >= 0 && j < len)
                    expect[j] -= s.b0 + static_cast<double>(j - s.p0) * (s.b1 - s.b0) /
                                            static_cast<double>(s.p1 - s.p0);
        remove_level(t, c.pos.data(), c.good.data(), c.bias.data(), static_cast<int>(c.pos.size()));
        for (int64_t i = 0; i < len; ++i)
            ASSERT_NEAR(t.data()[i], expect[i], 2e-6) << c.name << " at " << i;
        // Nothing written outside the valid part.
        for (size_t i = 0; i < t.store.size(); ++i) {
            if (static_cast<int64_t>(i) < kTrackGuard ||
                static_cast<int64_t>(i) >= kTrackGuard + len) {
                ASSERT_EQ(t.store[i], 0.0f) << c.name;
            }
        }
    }
}

// Eight sub-carriers with a planted train (stagger soff, sub-carrier 0 shifted by sc0, levels per
// sub-carrier) and the inputs of the whole synchronisation.
struct Scene {
    int32_t n = 5;
    int64_t p0 = 3000;
    double period = 27900.0;
    int sc0 = 0;
    int destroyed_k = -1, destroyed_f = -1;
    float level[8] = {0.03f, 0.01f, 0.02f, 0.01f, -0.02f, 0.01f, 0.02f, -0.01f};
    float noise[8] = {0.03f, 0.03f, 0.03f, 0.005f, 0.03f, 0.03f, 0.03f, 0.03f};
    std::vector<int64_t> train;
    tvtest::SyncInputs in;

    void build() {
        in = tvtest::sync_inputs(n);
        train = tvtest::sync_train(p0, period, n);
        plant_tracks(in.tracks);
    }

    // The tracks a demodulation of the scene gives, at any frequency scale: the train lies at
    // the same sample positions whatever the scale.
    void plant_tracks(Tracks& tracks) const {
        tvtest::sync_plant_all(tracks, train, train.back() + 3000, noise, level, sc0, 300u,
                               destroyed_k, destroyed_f);
    }
};

size_t count(const std::string& s, const std::string& what) {
    size_t c = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++c;
    return c;
}

// Framing search and fixing of a scene whose block period needs no correction; returns the
// report of both.
std::string search_and_fix(Scene& sc) {
    StringSink report, messages;
    Reporter rep(report, messages);
    frame_search(sc.in.tracks, sc.in.D, sc.in.nframe, sc.in.cpb, 0, rep, sc.in.framing);
    EXPECT_FALSE(needs_second_pass(sc.in.framing));
    fix_framing(sc.in.tracks, sc.in.nframe, sc.in.cpb, 0, rep, sc.in.framing);
    return report.text();
}

TEST(BestClockSlope, FittedLineOfTheBestSubcarrierOrTheRefinedPeriod) {
    // Sub-carrier 2 is the best; sub-carrier 1 holds a different line that must not be used.
    const int n = 6;
    Framing fr;
    fr.allocate(n);
    fr.best_subcarrier = 2;
    fr.refined_cpb = 27905.0f;
    for (int f = 0; f < n; ++f) {
        fr.pos[2][f] = 1200 + 27912 * f;
        fr.pos[1][f] = 1100 + 27000 * f;
        fr.good[1][f] = 1;
    }
    fr.pos[2][4] = 7; // unconfirmed, takes no part
    for (int f : {0, 2, 5}) fr.good[2][f] = 1;
    EXPECT_EQ(best_clock_slope(fr, n), 27912.0f);
    // Two confirmed sequences make no line: the refined period stands.
    fr.good[2][5] = 0;
    EXPECT_EQ(best_clock_slope(fr, n), 27905.0f);
    // More sequences than the framing holds: no line either.
    for (int f = 0; f < n; ++f) fr.good[2][f] = 1;
    EXPECT_EQ(best_clock_slope(fr, n + 1), 27905.0f);
}

TEST(SecondPassScale, NominalBlockOverTheSlope) {
    const struct {
        float slope, expect;
    } cases[] = {
        {27900.0f, 1.0f},
        {27902.0f, static_cast<float>(27900.0 / 27902.0)},
        {27898.0f, static_cast<float>(27900.0 / 27898.0)},
        {27912.5f, static_cast<float>(27900.0 / 27912.5)},
    };
    for (const auto& c : cases) EXPECT_EQ(second_pass_scale(c.slope), c.expect) << c.slope;
    Framing fr;
    EXPECT_FALSE(needs_second_pass(fr));
    for (int32_t adjust : {-26, -1, 1, 26}) {
        fr.clock_adjust = adjust;
        EXPECT_TRUE(needs_second_pass(fr)) << adjust;
    }
}

TEST(Passes, SecondPassOnlyWhenThePeriodWasCorrected) {
    // The pieces the driver composes: the first search, the decision, the scale and block period
    // of the second demodulation, the search on its tracks, and the fixing of the framing.
    const struct {
        double period;
        bool second;
    } cases[] = {
        {27900.0, false},
        {27902.0, true},
        {27898.0, true},
    };
    for (const auto& c : cases) {
        Scene sc;
        sc.period = c.period;
        sc.build();
        StringSink report, messages;
        Reporter rep(report, messages);
        Framing& fr = sc.in.framing;
        frame_search(sc.in.tracks, sc.in.D, sc.in.nframe, sc.in.cpb, 0, rep, fr);
        EXPECT_EQ(needs_second_pass(fr), c.second) << c.period;
        EXPECT_EQ(count(report.text(), "Expecting to find   5 framing sequences\n"), 1u);
        Tracks second;
        Tracks* tracks = &sc.in.tracks;
        float cpb = sc.in.cpb;
        if (needs_second_pass(fr)) {
            // New scale from the fitted line of the first pass, and its block length.
            const float scale = second_pass_scale(best_clock_slope(fr, sc.n));
            EXPECT_FLOAT_EQ(scale, static_cast<float>(27900.0 / c.period));
            cpb = plan_subcarriers(scale, 0.0f).cpb;
            EXPECT_NEAR(cpb, c.period, 0.01);
            sc.plant_tracks(second);
            tracks = &second;
            frame_search(second, sc.in.D, sc.n, cpb, 0, rep, fr);
        }
        fix_framing(*tracks, sc.n, cpb, 0, rep, fr);
        const std::string out = report.text();
        EXPECT_EQ(count(out, "Expecting to find   5 framing sequences\n"), c.second ? 2u : 1u);
        EXPECT_EQ(fr.clock_adjust, 0); // the second search needs no correction
        EXPECT_NE(out.find("Good cases => 1,  Bad cases => 0\n"
                           " framing --------- sub-carrier index----------\n"
                           "  index   0    1    2    3    4    5    6    7\n"
                           "     0    1    1    1    1    1    1    1    1  \n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(messages.text(), "");
    }
}

// A long train laid with too short a period from its middle drifts out of the confirmation's
// reach at both ends; the line through the confirmed middle brings the ends back. A train whose
// confirmed sequences are not on one line (a slip), or that did not drift, is left as it was.
TEST(ConfirmOnLine, DriftedEndsConfirmedAgainWhereTheLinePutsThem) {
    constexpr int n = 60;
    constexpr int mid = 30;
    const struct {
        const char* name;
        double period;  // the train's true period (laid with 27900)
        int64_t slip;   // samples added to the true positions from sequence 40 on
        int destroyed;  // a sequence not planted (-1: none)
        int confirmed;  // sequences confirmed after the first confirmation
        bool all_after; // every planted sequence confirmed at its place afterwards
    } cases[] = {
        // 37 sequences within the reach, 4 more at its edge, a few samples off.
        {"drifted both ends", 27904.0, 0, -1, 41, true},
        {"slip among the confirmed", 27904.0, 12 + 16, -1, 0, false},
        {"no drift, one sequence lost", 27900.0, 0, 17, n - 1, false},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> truth = tvtest::sync_train(2000, c.period, n);
        for (int f = 40; f < n; ++f) truth[static_cast<size_t>(f)] += c.slip;
        Track t;
        tvtest::sync_noise_track(t, truth.back() + 2000, 0.03f, 11u);
        for (int f = 0; f < n; ++f)
            if (f != c.destroyed) tvtest::sync_plant(t, truth[static_cast<size_t>(f)], 0.02f);
        std::vector<int32_t> pos(n);
        std::vector<uint8_t> good(n);
        std::vector<float> bias(n);
        int confirmed = 0;
        for (int f = 0; f < n; ++f) {
            pos[f] = static_cast<int32_t>(truth[mid] + std::floor((f - mid) * 27900.0 + 0.5));
            good[f] = confirm_frame(t, &pos[f], &bias[f]) ? 1 : 0;
            confirmed += good[f];
        }
        if (c.slip == 0) {
            EXPECT_EQ(confirmed, c.confirmed) << c.name;
        }
        const std::vector<int32_t> before = pos;
        const std::vector<uint8_t> good_before = good;
        confirm_on_line(t, pos.data(), good.data(), bias.data(), n);
        if (c.all_after) {
            for (int f = 0; f < n; ++f) {
                EXPECT_EQ(good[f], 1) << c.name << " " << f;
                EXPECT_EQ(pos[f], truth[static_cast<size_t>(f)]) << c.name << " " << f;
                EXPECT_NEAR(bias[f], 0.02f, 0.01f) << c.name << " " << f;
            }
        } else {
            EXPECT_EQ(pos, before) << c.name;
            EXPECT_EQ(good, good_before) << c.name;
        }
    }
}

TEST(FixFraming, PositionsShiftsLevelsLinesAndRepairs) {
    Scene sc;
    sc.sc0 = 20;        // sub-carrier 0 sits 20 samples late
    sc.destroyed_k = 5; // one sequence lost on sub-carrier 5
    sc.destroyed_f = 2;
    sc.build();
    const std::string out = search_and_fix(sc);
    const Framing& fr = sc.in.framing;
    const auto& dif7n = sc.in.tracks.dif7n;
    EXPECT_EQ(fr.best_subcarrier, 3);
    EXPECT_EQ(fr.sc0_shift, 20);
    for (int k = 0; k < kNumSub; ++k) {
        for (int f = 0; f < sc.n; ++f) {
            if (k == 5 && f == 2) continue;
            EXPECT_EQ(fr.good[k][f], 1) << k << " " << f;
            EXPECT_EQ(fr.pos[k][f], sc.train[f] + soff[k] + (k == 0 ? 20 : 0)) << k << " " << f;
            EXPECT_NEAR(fr.bias[k][f], sc.level[k], 0.01) << k << " " << f;
        }
        EXPECT_NEAR(fr.fit_slope[k], 27900.0, 0.01) << k;
    }
    EXPECT_EQ(fr.good[5][2], 0);
    EXPECT_EQ(fr.bias[5][2], 0.0f);
    EXPECT_EQ(fr.pos[5][2],
              static_cast<int32_t>(std::floor(2 * static_cast<double>(fr.final_cpb) +
                                              static_cast<double>(fr.fit_offset[5]) + 0.5)));
    EXPECT_NEAR(fr.final_cpb, 27900.0, 0.01);
    EXPECT_NE(out.find("     2    1    1    1    1    1    0    1    1  \n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Results of best fit straight lines through better points\n"
                       "  sub-carrier    offset         slope\n"
                       "     0         "),
              std::string::npos);
    EXPECT_NE(out.find("Now using        27900 clock periods per block\n"), std::string::npos)
        << out;
    // Levelled tracks: the window of each confirmed sequence now averages the template's mean.
    for (int k = 0; k < kNumSub; ++k) {
        for (int f = 0; f + 1 < sc.n; ++f) {
            if (!fr.good[k][f] || !fr.good[k][f + 1]) continue;
            double s = 0;
            for (int i = 0; i < 271; ++i) s += dif7n[k].at(fr.pos[k][f] + i);
            EXPECT_NEAR(s / 271.0, 1.993029, 0.01) << k << " " << f;
        }
    }
}

TEST(FixFraming, SilentSubcarrierZeroKeepsFirstShiftAndTakesItsSearchLine) {
    // Sub-carrier 0 carries nothing: every candidate and every shift of its searches ties, so the
    // first ones win (offset 0, shift -36); none of its sequences is confirmed, its report line
    // shows slope 0 and its initial-search position, it takes no part in the final period, every
    // position lands on that line with the final period, and its track is left as it was.
    Scene sc;
    sc.build();
    Track& t0 = sc.in.tracks.dif7n[0];
    t0.reset(t0.valid);
    const std::string out = search_and_fix(sc);
    const Framing& fr = sc.in.framing;
    EXPECT_EQ(fr.search_start, 1000);
    EXPECT_EQ(fr.best_offset[0], 0);
    EXPECT_EQ(fr.best_product[0], 0.0);
    EXPECT_EQ(fr.sc0_shift, -36);
    EXPECT_EQ(fr.fit_slope[0], 0.0f);
    EXPECT_EQ(fr.fit_offset[0], 1000.0f);
    EXPECT_NE(out.find("     0           1000                 0\n"), std::string::npos) << out;
    // The seven fitted lines alone make the final period.
    float slopes[kNumSub - 1];
    for (int k = 1; k < kNumSub; ++k) slopes[k - 1] = fr.fit_slope[k];
    EXPECT_EQ(fr.final_cpb, final_block_period(slopes, kNumSub - 1, sc.in.cpb));
    for (int f = 0; f < sc.n; ++f) {
        EXPECT_EQ(fr.good[0][f], 0) << f;
        EXPECT_EQ(fr.bias[0][f], 0.0f) << f;
        EXPECT_EQ(fr.pos[0][f],
                  static_cast<int32_t>(std::floor(f * static_cast<double>(fr.final_cpb) + 1000.5)))
            << f;
    }
    for (size_t i = 0; i < t0.store.size(); ++i) ASSERT_EQ(t0.store[i], 0.0f) << i;
}

TEST(FixFraming, OutlyingLineTakesTheBestLine) {
    // Sub-carrier 6 carries the true train (two sequences weaker, so one still counts) and a
    // flawless decoy train 400 samples later: the initial search picks the decoy, the confirmation
    // fits its line through the true train, and that line lies more than 278 from the search
    // position, so it is replaced by the best sub-carrier's line moved by the stagger.
    Scene sc;
    sc.build();
    Track& t = sc.in.tracks.dif7n[6];
    tvtest::sync_noise_track(t, t.valid, 0.02f, 66u);
    for (int f = 0; f < sc.n; ++f) {
        tvtest::sync_plant(t, sc.train[f] + soff[6], 0.0f, (f == 1 || f == 3) ? 0.9f : 1.0f);
        tvtest::sync_plant(t, sc.train[f] + soff[6] + 400);
    }
    search_and_fix(sc);
    const Framing& fr = sc.in.framing;
    EXPECT_EQ(fr.best_subcarrier, 3);
    EXPECT_EQ(fr.best_offset[6], 2000 + soff[6] + 400);
    for (int f = 0; f < sc.n; ++f) EXPECT_EQ(fr.good[6][f], 1) << f;
    EXPECT_NEAR(fr.fit_slope[6], 27900.0, 0.01);
    const int bs = fr.best_subcarrier;
    EXPECT_EQ(fr.fit_offset[6],
              fr.fit_offset[bs] - static_cast<float>(soff[bs]) + static_cast<float>(soff[6]));
    // Lines that agree with their search positions are kept as fitted.
    for (int k = 0; k < kNumSub; ++k) {
        if (k == 6) continue;
        float slope = 0, offset = 0;
        ASSERT_TRUE(clock_line(fr.pos[k].data(), fr.good[k].data(), sc.n, &slope, &offset)) << k;
        EXPECT_EQ(fr.fit_offset[k], offset) << k;
        EXPECT_EQ(fr.fit_slope[k], slope) << k;
    }
}

} // namespace
