// Framing search: template, correlation, spread product, candidate window, initial search,
// refinement and confirmation, on synthetic tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "output/sink.h"
#include "sync/sync.h"
#include "sync/sync_internal.h"
#include "tests/common/sync_tracks.h"

using namespace tolvane;

namespace {

TEST(Pm8Frame, MomentsPeakAndHalfPeakCrossings) {
    double s = 0.0;
    for (float v : framing_template) s += v;
    const double mean = s / 271.0;
    double q = 0.0;
    for (float v : framing_template) q += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 1.9930291, 5e-8);
    EXPECT_NEAR(std::sqrt(q / 270.0), 1.2436206, 5e-8);
    const float half = 3.187225f / 2.0f;
    EXPECT_LT(framing_template[47], half);
    EXPECT_GT(framing_template[48], half);
    EXPECT_GT(framing_template[221], half);
    EXPECT_LT(framing_template[222], half);
    for (int i = 0; i < 271; ++i) EXPECT_LE(framing_template[i], 3.187225f) << i;
}

// Direct Pearson correlation of one lag, in long double.
long double pearson(const float* r, const float* x, int n) {
    long double sr = 0, sx = 0;
    for (int i = 0; i < n; ++i) {
        sr += r[i];
        sx += x[i];
    }
    const long double mr = sr / n, mx = sx / n;
    long double num = 0, dr = 0, dx = 0;
    for (int i = 0; i < n; ++i) {
        num += (r[i] - mr) * (x[i] - mx);
        dr += (r[i] - mr) * (r[i] - mr);
        dx += (x[i] - mx) * (x[i] - mx);
    }
    return num / std::sqrt(dr * dx);
}

TEST(ConfirmCorrelation, MatchesDirectCorrelationOnRandomData) {
    const uint32_t seed = 20261222u;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const struct { uint32_t n, m; } cases[] = {{271, 145}, {16, 1}, {50, 64}, {50, 65}, {7, 200}};
    for (const auto& c : cases) {
        std::vector<float> r(c.n), x(c.m + c.n - 1);
        for (auto& v : r) v = g(rng);
        for (auto& v : x) v = g(rng);
        int best = 0;
        long double rho_best = -2;
        for (uint32_t l = 0; l < c.m; ++l) {
            const long double p = pearson(r.data(), x.data() + l, static_cast<int>(c.n));
            if (p > rho_best) {
                rho_best = p;
                best = static_cast<int>(l);
            }
        }
        int lag = -1;
        float mean = 0, dev = 0;
        const float rho = confirm_correlation(r.data(), x.data(), c.n, c.m, &lag, &mean, &dev);
        EXPECT_EQ(lag, best) << c.n << " " << c.m;
        EXPECT_NEAR(rho, static_cast<double>(rho_best), 1e-6);
        long double s = 0, q = 0;
        for (uint32_t i = 0; i < c.n; ++i) s += x[best + i];
        const long double mu = s / c.n;
        for (uint32_t i = 0; i < c.n; ++i) q += (x[best + i] - mu) * (x[best + i] - mu);
        EXPECT_NEAR(mean, static_cast<double>(mu), 1e-6);
        EXPECT_NEAR(dev, static_cast<double>(std::sqrt(q / (c.n - 1))), 1e-6);
    }
}

TEST(ConfirmCorrelation, FindsScaledShiftedTemplateWithItsMeanAndDeviation) {
    // The template at lag 37, scaled by 0.9 and raised by 0.25, elsewhere a slow ramp.
    std::vector<float> x(415);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.001f * static_cast<float>(i);
    for (int i = 0; i < 271; ++i) x[37 + i] = 0.9f * framing_template[i] + 0.25f;
    int lag = -1;
    float mean = 0, dev = 0;
    const float rho = confirm_correlation(framing_template, x.data(), 271, 145, &lag, &mean, &dev);
    EXPECT_EQ(lag, 37);
    EXPECT_NEAR(rho, 1.0, 1e-6);
    EXPECT_NEAR(mean, 0.9 * 1.9930291 + 0.25, 1e-5);
    EXPECT_NEAR(dev, 0.9 * 1.2436206, 1e-5);
}

TEST(ConfirmCorrelation, ConstantWindowsNeverWin) {
    // Lags 0..9 see a constant window; every later window rises only where the template is low,
    // so it correlates negatively. The best lag must be a defined one, however bad.
    std::vector<float> x(415, 5.0f);
    for (size_t i = 280; i < x.size(); ++i) x[i] = 5.0f + static_cast<float>(i - 279);
    int lag = -1;
    float mean = 0, dev = 0;
    const float rho = confirm_correlation(framing_template, x.data(), 271, 145, &lag, &mean, &dev);
    EXPECT_GE(lag, 10);
    EXPECT_LT(rho, 0.0f);

    // All windows constant: nothing is defined, correlation 0 at lag 0.
    std::vector<float> flat(415, 2.0f);
    lag = -1;
    EXPECT_EQ(confirm_correlation(framing_template, flat.data(), 271, 145, &lag, &mean, &dev),
              0.0f);
    EXPECT_EQ(lag, 0);
    EXPECT_EQ(mean, 2.0f);
    EXPECT_EQ(dev, 0.0f);
}

TEST(ConfirmCorrelation, EqualCorrelationsKeepTheFirstLag) {
    // A sequence that repeats with period p gives identical windows at lags l, l + p, l + 2p, ...:
    // their correlations are equal to the last bit and the first lag must win.
    const uint32_t seed = 4242u;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    for (uint32_t p : {37u, 48u, 50u, 72u}) {
        std::vector<float> cell(p);
        for (auto& v : cell) v = g(rng);
        std::vector<float> x(415);
        for (size_t i = 0; i < x.size(); ++i) x[i] = cell[i % p];
        int lag = -1;
        float mean = 0, dev = 0;
        const float rho =
            confirm_correlation(framing_template, x.data(), 271, 145, &lag, &mean, &dev);
        EXPECT_LT(lag, static_cast<int>(p)) << p;
        // The same window one period later correlates exactly as well.
        int lag2 = -1;
        const float rho2 =
            confirm_correlation(framing_template, x.data() + lag + p, 271, 1, &lag2, &mean, &dev);
        EXPECT_EQ(rho, rho2) << p;
    }
}

TEST(SpreadProduct, LeavesOutTheWorstOnlyForMoreThanTwo) {
    const struct {
        std::vector<float> mse;
        double expect;
    } cases[] = {
        {{1.0f, 3.0f}, 2.0 * std::sqrt(2.0)},                  // n = 2: both take part
        {{1.0f, 100.0f}, 50.5 * std::sqrt(2.0 * 49.5 * 49.5)}, // n = 2: the bad one too
        {{1.0f, 2.0f, 100.0f}, 1.5 * std::sqrt(0.5)},          // n = 3: worst left out
        {{100.0f, 1.0f, 2.0f, 3.0f}, 2.0 * 1.0},               // worst first
        {{5.0f, 1.0f, 5.0f, 3.0f}, 3.0 * 2.0},                 // tied worst: one left out
        {{0.5f, 0.5f, 0.5f}, 0.0},                             // equal misfits: no spread
        {{7.0f}, 0.0},                                         // a single sequence
    };
    for (const auto& c : cases)
        EXPECT_NEAR(spread_product(c.mse.data(), static_cast<int>(c.mse.size())), c.expect,
                    1e-12 * (1.0 + c.expect))
            << c.mse.size();
}

TEST(SearchStart, CandidateWindowFromSpanAndPeriod) {
    const struct {
        int32_t d, nframe;
        float cpb;
        int32_t expect;
    } cases[] = {
        {85347, 3, 27900.0f, 22231}, // 83700 - 55800 - 5669
        {85347, 3, 27900.5f, 22230}, // 55801 truncated
        {60000, 3, 27900.0f, 0},     // clamped
        {7316, 1, 27900.0f, 0},      // exactly 0
        {7317, 1, 27900.0f, 1},
        {1647 + 714 * 28100 + 5669 + 9, 715, 28100.0f, 9}, // long train, product in double
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_start_index(c.d, c.nframe, c.cpb), c.expect) << c.d << " " << c.nframe;
}

TEST(InitialSearch, FindsPlantedTrainAndSpansExactly5400Candidates) {
    // Start clamped at 0: the window is 0..5399. A train planted at 5399 is the last candidate;
    // one planted at 5400 lies outside and cannot be found at its own position.
    const float cpb = 27900.0f;
    const int n = 4;
    for (int64_t p0 : {int64_t{0}, int64_t{1234}, int64_t{5399}, int64_t{5400}}) {
        Track t;
        tvtest::sync_noise_track(t, 130000, 0.02f, 7u);
        for (int f = 0; f < n; ++f)
            tvtest::sync_plant(t, p0 + static_cast<int64_t>(std::floor(f * 27900.0)));
        double prod = -1;
        int32_t off = -1;
        initial_search(t, 0, n, cpb, &prod, &off);
        if (p0 < 5400)
            EXPECT_EQ(off, p0);
        else
            EXPECT_EQ(off, 5399); // the closest candidate, at the end of the window
    }
}

TEST(InitialSearch, OneDestroyedSequenceDoesNotHideTheTrain) {
    const int n = 6;
    const int64_t start = 3000, p0 = start + 2500;
    Track t;
    tvtest::sync_noise_track(t, 200000, 0.02f, 11u);
    for (int f = 0; f < n; ++f)
        if (f != 3) tvtest::sync_plant(t, p0 + static_cast<int64_t>(std::floor(f * 27900.0)));
    std::vector<float> mse(n);
    double prod = -1;
    int32_t off = -1;
    initial_search(t, static_cast<int32_t>(start), n, 27900.0f, &prod, &off);
    EXPECT_EQ(off, 2500);
    // The winning train's misfits: five small, the destroyed one large, and the product is that
    // of the five alone.
    std::vector<int64_t> pos(n);
    for (int f = 0; f < n; ++f) pos[f] = p0 + static_cast<int64_t>(std::floor(f * 27900.0));
    const double direct = train_product(t, pos.data(), n, mse.data());
    EXPECT_EQ(prod, direct);
    std::vector<float> five;
    for (int f = 0; f < n; ++f)
        if (f != 3) five.push_back(mse[f]);
    EXPECT_GT(mse[3], 10.0f * mse[0]);
    // Mean and spread of the five (all take part once the worst has been left out).
    double m = 0;
    for (float v : five) m += v;
    m /= 5;
    double q = 0;
    for (float v : five) q += (v - m) * (v - m);
    EXPECT_NEAR(prod, m * std::sqrt(q / 4), 1e-12);
}

TEST(InitialSearch, ExactTiesKeepTheFirstCandidate) {
    // Within each block of 28000 samples the track repeats every 1000 samples (its own noise per
    // block, the template at phase 100). With period 28000, candidates 100, 1100, 2100, ... see
    // identical windows and score exactly the same; the first must win (through the vectorised
    // block scoring).
    const int n = 3;
    Track t;
    tvtest::sync_noise_track(t, 3 * 28000 + 1000, 0.0f, 0u);
    const uint32_t seed = 5u;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.05f);
    for (int b = 0; b < 4; ++b) {
        std::vector<float> cell(1000);
        for (auto& v : cell) v = g(rng);
        for (int i = 0; i < 271; ++i) cell[(100 + i) % 1000] += framing_template[i];
        for (int64_t i = b * 28000; i < t.valid && i < (b + 1) * 28000; ++i)
            t.data()[i] = cell[static_cast<size_t>(i % 1000)];
    }
    std::vector<float> mse(n);
    double prod = -1;
    int32_t off = -1;
    initial_search(t, 0, n, 28000.0f, &prod, &off);
    const int32_t first = off;
    EXPECT_LT(first, 1000); // the first of its class, near the template's phase 100
    EXPECT_NEAR(first, 100, 3);
    EXPECT_GT(prod, 0.0);
    std::vector<int64_t> a(n), b(n);
    for (int f = 0; f < n; ++f) {
        a[f] = first + 28000 * f;
        b[f] = first + 1000 + 28000 * f;
    }
    EXPECT_EQ(train_product(t, a.data(), n, mse.data()), train_product(t, b.data(), n, mse.data()));
    // From a start inside the period the first tied candidate is the next one of the class.
    initial_search(t, 500, n, 28000.0f, &prod, &off);
    EXPECT_EQ(off, first < 500 ? first + 500 : first - 500);

    // A track of zeros: every candidate ties.
    Track z;
    z.reset(70000);
    initial_search(z, 0, n, 28000.0f, &prod, &off);
    EXPECT_EQ(off, 0);
}

TEST(InitialSearch, EqualsTheDirectScanOfEveryCandidate) {
    // The search's winner and product equal, bit for bit, a brute-force scan over all 5400
    // candidates with the direct misfits: on trains too short for the single-precision prefilter
    // (two sequences, no worst one left out), on noise, on a planted train (few candidates reach
    // the best bound), on one with a wrecked sequence (a large worst misfit), on a nearly constant
    // track (near ties everywhere: many candidates scored exactly), and on tracks with values too
    // large for single precision or not numbers (the whole search scored exactly).
    enum Kind { kNoise, kTrain, kWrecked, kFlat, kHuge, kNan };
    const struct {
        const char* name;
        int n;
        Kind kind;
    } cases[] = {
        {"noise 2", 2, kNoise},   {"noise 3", 3, kNoise},     {"noise 7", 7, kNoise},
        {"train 12", 12, kTrain}, {"wrecked 9", 9, kWrecked}, {"flat 5", 5, kFlat},
        {"huge 6", 6, kHuge},     {"nan 4", 4, kNan},
    };
    for (const auto& c : cases) {
        const int n = c.n;
        const int64_t start = 17;
        Track t;
        const float sd = c.kind == kFlat ? 1e-6f : (c.kind == kNoise ? 1.0f : 0.05f);
        tvtest::sync_noise_track(t, 70000 + 27900 * n, sd, 99u + static_cast<uint32_t>(n));
        const int64_t p0 = start + 2222;
        if (c.kind == kTrain || c.kind == kWrecked)
            for (int f = 0; f < n; ++f)
                tvtest::sync_plant(t, p0 + static_cast<int64_t>(std::floor(f * 27900.0)));
        if (c.kind == kWrecked)
            for (int i = 0; i < 400; ++i) t.data()[p0 + 27900 * 4 - 50 + i] = 40.0f;
        if (c.kind == kFlat)
            for (int64_t i = 0; i < t.valid; ++i) t.data()[i] += 1.5f;
        if (c.kind == kHuge) t.data()[p0 + 27900 * 2 + 100] = 3e19f;
        if (c.kind == kNan) t.data()[p0 + 27900 * 3 + 100] = std::nanf("");
        std::vector<float> mse(static_cast<size_t>(n));
        double prod = -1;
        int32_t off = -1;
        initial_search(t, static_cast<int32_t>(start), n, 27900.0f, &prod, &off);
        double best = 0;
        int32_t best_s = -1;
        std::vector<int64_t> pos(static_cast<size_t>(n));
        for (int32_t s = 0; s < 5400; ++s) {
            for (int f = 0; f < n; ++f)
                pos[static_cast<size_t>(f)] =
                    start + s + static_cast<int64_t>(std::floor(f * 27900.0));
            const double p = train_product(t, pos.data(), n, mse.data());
            if (best_s < 0 || p < best) {
                best = p;
                best_s = s;
            }
        }
        EXPECT_EQ(off, best_s) << c.name;
        EXPECT_EQ(std::memcmp(&prod, &best, sizeof prod), 0)
            << c.name << ": " << prod << " " << best;
        if (c.kind == kTrain || c.kind == kWrecked) {
            EXPECT_EQ(off, 2222) << c.name;
        }
    }
}

TEST(BestSubcarrier, NeverZeroAndLowestOnTies) {
    const struct {
        double prod[8];
        int32_t expect;
    } cases[] = {
        {{0.0, 5, 4, 3, 2, 1, 2, 3}, 5},
        {{9, 1, 1, 1, 1, 1, 1, 1}, 1},
        {{0.5, 2, 2, 1, 3, 1, 4, 4}, 3},
        {{1, 2, 2, 2, 2, 2, 2, 0.25}, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_best_subcarrier(c.prod), c.expect);
    const float mse[] = {3.0f, 1.0f, 2.0f, 1.0f};
    EXPECT_EQ(smallest_misfit(mse, 4), 1);
}

TEST(RefinePeriod, FindsThePeriodErrorAndKeepsTheSmallestDeltaOnTies) {
    const int n = 7;
    std::vector<float> mse(n);
    for (int err : {-26, -11, 0, 3, 26}) {
        Track t;
        tvtest::sync_noise_track(t, 200000, 0.02f, 3u);
        const int anchor = 2;
        const int64_t pa = 60000;
        for (int f = 0; f < n; ++f)
            tvtest::sync_plant(
                t, pa + static_cast<int64_t>(std::floor((f - anchor) * (27900.0 + err) + 0.5)));
        double prod = -1;
        EXPECT_EQ(
            refine_period(t, static_cast<int32_t>(pa), anchor, n, 27900.0f, mse.data(), &prod),
            err);
    }
    Track z;
    z.reset(200000);
    double prod = -1;
    EXPECT_EQ(refine_period(z, 60000, 2, n, 27900.0f, mse.data(), &prod), -26);
    EXPECT_EQ(prod, 0.0);
}

TEST(ConfirmFrame, ShiftsGainsAndLevels) {
    const struct {
        int shift;
        float gain, level, noise;
        bool ok;
    } cases[] = {
        {0, 1.0f, 0.0f, 0.0f, true},    {37, 1.0f, 0.4f, 0.01f, true},
        {-72, 1.0f, -0.3f, 0.0f, true}, {72, 1.0f, 0.0f, 0.0f, true},
        {5, 0.8f, 0.0f, 0.0f, true},   // deviation 0.995
        {5, 1.2f, 0.0f, 0.0f, true},   // deviation 1.492
        {5, 0.7f, 0.0f, 0.0f, false},  // deviation 0.871
        {5, 1.25f, 0.0f, 0.0f, false}, // deviation 1.555
        {5, 1.0f, 0.0f, 1.5f, false},  // correlation below 0.96
    };
    for (const auto& c : cases) {
        Track t;
        tvtest::sync_noise_track(t, 3000, c.noise, 21u);
        const int32_t nominal = 1000;
        tvtest::sync_plant(t, nominal + c.shift, c.level, c.gain);
        int32_t pos = nominal;
        float bias = -99.0f;
        EXPECT_EQ(confirm_frame(t, &pos, &bias), c.ok) << c.shift << " " << c.gain;
        if (c.ok) {
            EXPECT_EQ(pos, nominal + c.shift);
            EXPECT_NEAR(bias, c.level + (c.gain - 1.0f) * 1.993029, c.noise > 0 ? 3e-3 : 1e-5);
        } else {
            EXPECT_EQ(pos, nominal);
            EXPECT_EQ(bias, -99.0f);
        }
    }
}

TEST(ConfirmFrame, WindowsOutsideTheTrackReadZeros) {
    // A frame at the very start of the track (window from -72) and windows entirely beyond
    // either end: in bounds, and the one at the start is still found.
    Track t;
    tvtest::sync_noise_track(t, 2000, 0.0f, 0u);
    tvtest::sync_plant(t, 3);
    int32_t pos = 0;
    EXPECT_TRUE(confirm_frame(t, &pos, nullptr));
    EXPECT_EQ(pos, 3);
    for (int32_t far : {-1000000, 1000000, 2000 - 100}) {
        int32_t p = far;
        EXPECT_FALSE(confirm_frame(t, &p, nullptr));
        EXPECT_EQ(p, far);
    }
    EXPECT_GT(frame_misfit(t, -5000000), 0.0f); // zeros against the template
}

// Inputs of a search over 8 synthetic sub-carriers, frames planted with period `period`
// starting at p0 + soff[k] (sub-carrier 0 shifted by sc0 more).
struct SearchSetup {
    int32_t n;
    int64_t p0;
    double period;
    int sc0 = 0;
    std::vector<int64_t> train;
    tvtest::SyncInputs in;

    void build(const float* noise, const float* level, int destroyed_k = -1, int destroyed_f = -1) {
        in = tvtest::sync_inputs(n); // search_start = 1000
        train = tvtest::sync_train(p0, period, n);
        tvtest::sync_plant_all(in.tracks, train, train.back() + 3000, noise, level, sc0, 100u,
                               destroyed_k, destroyed_f);
    }

    // Runs the framing search into in.framing and returns its report.
    std::string search() {
        StringSink report, messages;
        Reporter rep(report, messages);
        frame_search(in.tracks, in.D, in.nframe, in.cpb, 0, rep, in.framing);
        return report.text();
    }
};

TEST(FrameSearch, PlantedTrainWithPeriodErrorIsFoundRefinedAndConfirmed) {
    const float noise[8] = {0.002f, 0.03f, 0.03f, 0.005f, 0.03f, 0.03f, 0.03f, 0.03f};
    const float level[8] = {0.0f, 0.01f, 0.02f, 0.01f, 0.0f, 0.01f, 0.02f, 0.0f};
    SearchSetup s{5, 3000, 27904.0, 0, {}, {}};
    s.build(noise, level);
    const std::string out = s.search();
    const Framing& fr = s.in.framing;
    EXPECT_EQ(fr.search_start, 1000);
    EXPECT_NE(fr.best_subcarrier, 0);
    EXPECT_EQ(fr.clock_adjust, 4);
    EXPECT_EQ(fr.refined_cpb, 27904.0f);
    const int bs = fr.best_subcarrier;
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(fr.good[bs][f], 1) << f;
        EXPECT_EQ(fr.pos[bs][f], s.train[f] + soff[bs]) << f;
    }
    EXPECT_NE(out.find("Expecting to find   5 framing sequences\n Starting search at index   1000\n"
                       "Results of initial search for framing sequences\n"
                       "  sub-carrier  offset   min product\n     0      "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", using an offset of   4\nNow using  27904.000 clock periods per block\n"),
              std::string::npos)
        << out;
}

TEST(FrameSearch, CleanTrainOnBestSubcarrierButNeverSubcarrierZero) {
    // Sub-carrier 0 fits perfectly (product 0) yet sub-carrier 3, the cleanest of 1..7, wins.
    const float noise[8] = {0.002f, 0.03f, 0.03f, 0.005f, 0.03f, 0.03f, 0.03f, 0.03f};
    const float level[8] = {0.0f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f};
    SearchSetup s{4, 3500, 27900.0, 0, {}, {}};
    s.build(noise, level);
    const std::string out = s.search();
    const Framing& fr = s.in.framing;
    for (int k = 1; k < 8; ++k) EXPECT_LT(fr.best_product[0], fr.best_product[k]) << k;
    EXPECT_EQ(fr.best_offset[0], 2500);
    EXPECT_EQ(fr.best_subcarrier, 3);
    EXPECT_EQ(fr.best_offset[3], 2500 + soff[3]);
    EXPECT_EQ(fr.clock_adjust, 0);
    for (int k = 1; k < 8; ++k) EXPECT_NEAR(fr.best_offset[k], 2500 + soff[k], 2) << k;
    EXPECT_NE(out.find("     0        2500      "), std::string::npos) << out;
    EXPECT_NE(out.find("Now using  27900.000 clock periods per block\n"), std::string::npos);
}

// The best sub-carrier's own forecast of the block-period correction is the one the search gets
// (4 on a train planted 4 clock periods long, 0 on one at the nominal period), and the search
// given its initial-search result is the search without it, report and results alike.
TEST(OwnClockAdjust, ForecastsTheCorrectionAndItsSearchIsReused) {
    const float noise[8] = {0.002f, 0.03f, 0.03f, 0.005f, 0.03f, 0.03f, 0.03f, 0.03f};
    const float level[8] = {0.0f, 0.01f, 0.02f, 0.01f, 0.0f, 0.01f, 0.02f, 0.0f};
    for (const double period : {27904.0, 27900.0}) {
        SearchSetup s{5, 3000, period, 0, {}, {}};
        s.build(noise, level);
        const std::string plain = s.search();
        const Framing want = s.in.framing;
        const int bs = want.best_subcarrier;
        KnownInitialSearch known;
        const int32_t own = own_clock_adjust(s.in.tracks, bs, s.in.D, s.in.nframe, s.in.cpb, known);
        EXPECT_EQ(own, period == 27904.0 ? 4 : 0) << plain;
        EXPECT_EQ(own, want.clock_adjust) << period;
        for (int k = 0; k < kNumSub; ++k) EXPECT_EQ(known.have[k], k == bs) << k;
        EXPECT_EQ(known.offset[bs], want.best_offset[bs]);

        StringSink report, messages;
        Reporter rep(report, messages);
        Framing got;
        frame_search(s.in.tracks, s.in.D, s.in.nframe, s.in.cpb, 0, rep, got, &known);
        EXPECT_EQ(report.text(), plain) << period;
        EXPECT_EQ(got.best_product, want.best_product);
        EXPECT_EQ(got.pos, want.pos);
        EXPECT_EQ(got.good, want.good);
        EXPECT_EQ(got.best_offset, want.best_offset);
        EXPECT_EQ(got.clock_adjust, want.clock_adjust);
        EXPECT_EQ(got.anchor_frame, want.anchor_frame);

        // What is known is taken as it is, not searched again.
        known.offset[bs] += 7;
        StringSink report7, messages7;
        Reporter rep7(report7, messages7);
        frame_search(s.in.tracks, s.in.D, s.in.nframe, s.in.cpb, 0, rep7, got, &known);
        EXPECT_EQ(got.best_offset[bs], want.best_offset[bs] + 7);
    }
}

} // namespace
