// Burst correlation, peak searches, spacing test and frequency fit on hand-made spectra.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "acquisition/tone_fit.h"

namespace tolvane {
namespace {

// Element j of the reference spectrum stands for coarse bin 47 + j, so element 6 is bin 53 (about
// 570.6 Hz) and element 156 is bin 203 (about 2185.6 Hz). The comparisons are exact, so a table
// rebuilt with different rounding fails here.
TEST(ToneTables, WorkedValues) {
    EXPECT_EQ(trail_spec_nom[6], 927897.5f);
    EXPECT_EQ(trail_spec_nom[156], 1045923.7f);
    EXPECT_EQ(pm_nom_lt[2], 1006.167);
    EXPECT_EQ(pm_nom_lt[9], 1753.832);
    // The peaks of the reference spectrum sit at the 12 tones: every element above 4e5 lies
    // within two coarse bins of a tone.
    const double bin = 11025.0 / 1024.0;
    // The 168 elements cover bins 47 to 214, the last at about 2304 Hz. The loop goes from strong
    // elements to tones: for an element above 4e5 the nearest of the 12 tones must lie less than
    // two bins, about 21.5 Hz, away.
    for (int j = 0; j < 168; ++j) {
        if (trail_spec_nom[j] < 4e5f) continue;
        const double f = (47 + j) * bin;
        double nearest = 1e9;
        for (double t : pm_nom_lt) nearest = std::min(nearest, std::fabs(t - f));
        EXPECT_LT(nearest, 2 * bin) << "element " << j;
    }
}

// The correlation of every shift, formed several shifts side by side with a prepared reference,
// is bit for bit the correlation a one-shift call forms from scratch (NaN where the window is
// constant), for every count of shifts around the lane width.
TEST(BestShiftCorrelation, ShiftsSideBySideMatchOneShiftCalls) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-3000.0f, 9000.0f);
    // The largest count, 40 shifts of a 181-value window, reads x[0] to x[219], so these 221
    // values are enough for every n below.
    std::vector<float> ref(181), x(181 + 40);
    for (float& v : ref) v = u(rng);
    for (float& v : x) v = u(rng);
    // Indices 20 to 203 hold 184 equal values, so the 181-value windows of shifts 20 to 23 fit
    // inside the stretch; the window of shift 24 reaches index 204, back among the random values.
    for (size_t i = 20; i < 20 + 181 + 3; ++i) x[i] = 42.0f; // shift 20 (and none after) constant
    const XcorRef prepared = xcor_reference(ref.data(), 181);
    // The counts sit below, at and just above 8, then at 17 = 2 * 8 + 1, at 37 as in the tests
    // below, and at 40 = 5 * 8. That exercises both full groups of eight and leftover shifts.
    for (unsigned n : {1u, 7u, 8u, 9u, 17u, 37u, 40u}) {
        std::vector<float> r(n);
        xcor_shifts(prepared, x.data(), n, r.data());
        for (unsigned j = 0; j < n; ++j) {
            int best = -1;
            const float one = best_shift_correlation(ref.data(), x.data() + j, 181, 1, &best);
            // The floats are compared as integers because NaN differs from itself in a float
            // comparison, so a constant window could not match otherwise. Copying with memcpy
            // keeps within the aliasing rules.
            uint32_t a, b;
            std::memcpy(&a, &r[j], 4);
            std::memcpy(&b, &one, 4);
            EXPECT_EQ(a, b) << n << " " << j;
        }
        // Equal bits alone would also hold if both routines gave the same ordinary number for a
        // constant window, so NaN is asked for explicitly. The counts up to 17 do not reach shift
        // 20.
        if (n > 20) {
            EXPECT_TRUE(std::isnan(r[20]));
        }
    }
}

// x[s .. s+M-1] = a*ref + d inside random values: correlation 1 at shift s.
TEST(BestShiftCorrelation, FindsScaledShiftedCopy) {
    struct Case {
        float a, d;
        unsigned s;
    };
    // Correlation ignores a positive scale and any offset, so each copy must give 1. The shifts
    // include both ends of the search, 0 and 36, and the scale 1e-3 makes the copy far smaller
    // than the random values around it.
    const Case cases[] = {
        {1.0f, 0.0f, 0}, {0.25f, 5000.0f, 20}, {3.0f, -100.0f, 36}, {1e-3f, 1.0f, 11}};
    const unsigned seed = 4242;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1e6f);
    for (const Case& c : cases) {
        // 37 shifts of a 168-value window need 37 + 168 - 1 = 204 values. The copy at shift 36
        // fills x[36] to x[203], ending exactly at the last element.
        std::vector<float> x(37 + 168 - 1);
        for (float& v : x) v = u(rng);
        for (unsigned k = 0; k < 168; ++k) x[c.s + k] = c.a * trail_spec_nom[k] + c.d;
        int best = -1;
        const float r = best_shift_correlation(trail_spec_nom, x.data(), 168, 37, &best);
        EXPECT_NEAR(r, 1.0f, 1e-5f) << c.s;
        EXPECT_EQ(best, static_cast<int>(c.s));
    }
}

// Equal windows at two shifts give the same value: the smaller shift wins.
TEST(BestShiftCorrelation, TieKeepsSmallestShift) {
    const float ref[3] = {1.0f, 2.0f, 3.0f};
    // Ten values give 10 - 3 + 1 = 8 windows. Those at shifts 2 and 6 are both 1, 2, 3 and
    // correlate perfectly, while 2, 3, 9 at shift 3 reaches only about 0.92. An equal value found
    // later must not replace the earlier shift.
    const float x[] = {0.0f, 5.0f, 1.0f, 2.0f, 3.0f, 9.0f, 1.0f, 2.0f, 3.0f, 0.0f};
    int best = -1;
    const float r = best_shift_correlation(ref, x, 3, 8, &best);
    EXPECT_EQ(best, 2);
    EXPECT_FLOAT_EQ(r, 1.0f);
    // Negative correlation everywhere still yields the highest value, not 0.
    const float down[] = {9.0f, 8.0f, 7.0f, 6.0f, 5.0f};
    // The three windows 9 8 7, 8 7 6 and 7 6 5 each correlate at -1. A search that started its
    // maximum at 0 would return 0 here, and the three-way tie must again settle on shift 0.
    EXPECT_LT(best_shift_correlation(ref, down, 3, 3, &best), -0.9f);
    EXPECT_EQ(best, 0);
}

TEST(BestShiftCorrelation, SilenceIsNotANumber) {
    std::vector<float> x(37 + 167, 0.001f);
    int best = -1;
    const float r = best_shift_correlation(trail_spec_nom, x.data(), 168, 37, &best);
    EXPECT_TRUE(std::isnan(r));
    // Every ordered comparison with NaN is false, so a threshold written as r > limit rejects
    // silence. The reversed form, !(r <= limit), would let it through.
    EXPECT_FALSE(r > 0.6f);
}

// Any stretch of equal values has no deviation, so its correlation is not a number, whatever
// the value: rounding in the cross sum must not turn 0/0 into an infinity that passes every
// threshold (12345.6 did).
TEST(BestShiftCorrelation, EqualValuesAreNotANumber) {
    // Values such as 1.0f and -2.5f are exact in binary, while 0.1f or 12345.6f are already
    // rounded and their sums over 168 elements can round again. The result must be NaN for both
    // kinds.
    const float values[] = {0.001f, 1.0f, 0.1f, 12345.6f, 3e-5f, 7.77f, 1e6f, 0.0f, -2.5f};
    for (const float c : values) {
        for (const unsigned nshift : {1u, 37u, 47u}) {
            std::vector<float> x(nshift + 167, c);
            int best = -1;
            const float r = best_shift_correlation(trail_spec_nom, x.data(), 168, nshift, &best);
            EXPECT_TRUE(std::isnan(r)) << c << " over " << nshift << " shifts: " << r;
            // With no usable correlation at any shift, best is still set, to 0. That looks like an
            // ordinary shift, so a caller has to test r before using best.
            EXPECT_EQ(best, 0) << c;
        }
    }
    // An equal stretch at a later shift among ordinary values never wins.
    const unsigned seed = 31337;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1e6f);
    std::vector<float> x(37 + 167);
    for (float& v : x) v = u(rng);
    // The equal values fill x[20] to x[187], exactly one window. Shifts 19 and 21 each take in one
    // random value, so shift 20 alone has no deviation.
    for (unsigned k = 0; k < 168; ++k) x[20 + k] = 12345.6f;
    int best = -1;
    const float r = best_shift_correlation(trail_spec_nom, x.data(), 168, 37, &best);
    // The NaN of shift 20 must neither become the maximum nor spread into it: the result is the
    // best of the other 36 shifts and stays finite.
    EXPECT_TRUE(std::isfinite(r)) << r;
    EXPECT_LT(r, 1.0f);
    EXPECT_NE(best, 20);
}

// The symbol-sampling use: one shift over exactly M values (the sanitizer build checks reads).
TEST(BestShiftCorrelation, SingleShiftReadsOnlyM) {
    // Both vectors hold exactly 181 values, so a read of even one element more leaves the
    // allocation. x is 2 * ref + 1, a positive scale and an offset, which keeps the correlation at
    // 1.
    std::vector<float> ref(181), x(181);
    for (int i = 0; i < 181; ++i) {
        ref[i] = static_cast<float>(std::cos(i * 0.2));
        x[i] = 2.0f * ref[i] + 1.0f;
    }
    int best = -1;
    EXPECT_NEAR(best_shift_correlation(ref.data(), x.data(), 181, 1, &best), 1.0f, 1e-6f);
    EXPECT_EQ(best, 0);
}

// A peak-search case: a row filled with a flat floor, a pattern written around tone 0's expected
// bin e, and the expected outcome.
struct PeakCase {
    const char* name;
    int e;
    // Bins not listed stay at the floor. Offsets are added to e, so e + off must stay inside the
    // row.
    std::vector<std::pair<int, float>> bins; // (offset from e, value)
    bool found;
    // Read only when found is true; the cases without a peak put 0 here.
    int b_off; // expected peak position relative to e
};

// Each case plants one pattern, runs the fine or the coarse search, and recomputes the frequency
// and quality from the row in double precision. The expected position b comes from the case, so a
// wrong choice of bin shows up in the frequency too.
class PeakSearch : public ::testing::Test {
  protected:
    // Runs one search with tone 0 at e and the other tones on the flat floor.
    void run(bool fine, const PeakCase& c) {
        const int n = fine ? 4096 : 1024;
        std::vector<float> row(static_cast<size_t>(n), kFloor);
        for (auto [off, v] : c.bins) row[static_cast<size_t>(c.e + off)] = v;
        int ex[12];
        ex[0] = c.e;
        // The other 11 tones are expected at bins 1400 to 3400 (fine) or 350 to 850 (coarse), far
        // from every e used below. They see only the flat floor, so a single result can belong
        // only to tone 0.
        for (int t = 1; t < 12; ++t) ex[t] = (fine ? 1200 : 300) + t * (fine ? 200 : 50);
        float freq[12], qual[12];
        // The mask starts with all bits set, so the search has to write it even when it finds
        // nothing; otherwise the expected 0 or 1 fails.
        int32_t tone[12], mask = -1;
        const int npk =
            fine ? find_tone_peaks(row.data(), ex, kStepFine, freq, qual, tone, &mask)
                 : find_tone_peaks_coarse(row.data(), ex, kStepCoarse, freq, qual, tone, &mask);
        SCOPED_TRACE(c.name);
        if (!c.found) {
            EXPECT_EQ(npk, 0);
            EXPECT_EQ(mask, 0);
            return;
        }
        ASSERT_EQ(npk, 1);
        EXPECT_EQ(mask, 1);
        EXPECT_EQ(tone[0], 0);
        const int b = c.e + c.b_off;
        // Bins beyond either end count as 0, in the background as well. For the fine case with e =
        // 4092 the three right-hand background bins fall outside, so s is 30 and the quality is 6
        // * 100 / 30 = 20, not 10.
        auto at = [&](int p) { return (p >= 0 && p < n) ? static_cast<double>(row[p]) : 0.0; };
        const double delta = static_cast<float>(fine ? kStepFine : kStepCoarse);
        // The frequency is the mean of the three bins around the peak, weighted by their values.
        // In the fine clean peak, 50, 100, 60 around bin 502 shift the centre by 10 / 210 of a
        // bin, to about 1351.34 Hz.
        const double centre = (at(b - 1) * (b - 1) + at(b) * b + at(b + 1) * (b + 1)) * delta /
                              (at(b - 1) + at(b) + at(b + 1));
        // Quality is the peak over the mean of six background bins, three on each side: 7 to 9
        // bins away in the fine spectrum, 1 to 3 in the coarse one. The fine clean peak gives 6 *
        // 100 / 60 = 10; the coarse one includes its own flanks and gives 600 / 150 = 4.
        const int bg = fine ? 7 : 1;
        double s = 0.0;
        for (int l = bg; l <= bg + 2; ++l) s += at(b - l) + at(b + l);
        EXPECT_FLOAT_EQ(freq[0], static_cast<float>(centre));
        EXPECT_FLOAT_EQ(qual[0], static_cast<float>(6.0 * at(b) / s));
    }
    static constexpr float kFloor = 10.0f;
    // Bin widths of the two spectra at 11025 Hz.
    static constexpr double kStepFine = 2.6916504;
    static constexpr double kStepCoarse = 10.766602;
};

TEST_F(PeakSearch, FineSpectrum) {
    // Positions from e - 6 to e + 6 are accepted, and a peak must fall for two bins: 50, 20, 20 is
    // refused. In the case "peak lower than e-6" the peak of 100 at e + 3 makes the tone count as
    // found, yet the position reported is e - 6, whose 500 is higher.
    const std::vector<PeakCase> cases = {
        {.name = "clean peak",
         .e = 500,
         .bins = {{0, 20}, {1, 50}, {2, 100}, {3, 60}, {4, 30}},
         .found = true,
         .b_off = 2},
        {.name = "slope only",
         .e = 500,
         .bins = {{-8, 11},
                  {-7, 12},
                  {-6, 13},
                  {-5, 14},
                  {-4, 15},
                  {-3, 16},
                  {-2, 17},
                  {-1, 18},
                  {0, 19},
                  {1, 20},
                  {2, 21},
                  {3, 22},
                  {4, 23},
                  {5, 24},
                  {6, 25},
                  {7, 26},
                  {8, 27}},
         .found = false,
         .b_off = 0},
        {.name = "needs two falling bins",
         .e = 500,
         .bins = {{-1, 20}, {0, 50}, {1, 20}, {2, 20}},
         .found = false,
         .b_off = 0},
        {.name = "peak lower than e-6",
         .e = 500,
         .bins = {{-8, 700},
                  {-7, 600},
                  {-6, 500},
                  {-5, 400},
                  {1, 20},
                  {2, 50},
                  {3, 100},
                  {4, 60},
                  {5, 30}},
         .found = true,
         .b_off = -6},
        {.name = "equal peaks keep the first",
         .e = 500,
         .bins = {{-5, 20},
                  {-4, 50},
                  {-3, 100},
                  {-2, 60},
                  {-1, 30},
                  {1, 20},
                  {2, 50},
                  {3, 100},
                  {4, 60},
                  {5, 30}},
         .found = true,
         .b_off = -3},
        {.name = "higher later peak wins",
         .e = 500,
         .bins = {{-5, 20},
                  {-4, 50},
                  {-3, 100},
                  {-2, 60},
                  {-1, 30},
                  {1, 20},
                  {2, 50},
                  {3, 101},
                  {4, 60},
                  {5, 30}},
         .found = true,
         .b_off = 3},
        {.name = "peak at the window's last bin",
         .e = 500,
         .bins = {{4, 20}, {5, 50}, {6, 100}, {7, 60}, {8, 30}},
         .found = true,
         .b_off = 6},
        {.name = "peak just outside the window",
         .e = 500,
         .bins = {{5, 20}, {6, 50}, {7, 100}, {8, 60}, {9, 30}},
         .found = false,
         .b_off = 0},
        // Bins before the row read as 0: a peak at bin 1 rises from "bin -1".
        {.name = "row start",
         .e = 3,
         .bins = {{-3, 50}, {-2, 100}, {-1, 60}, {0, 30}},
         .found = true,
         .b_off = -2},
        {.name = "row end",
         .e = 4093,
         .bins = {{-1, 20}, {0, 50}, {1, 100}, {2, 60}},
         .found = true,
         .b_off = 1},
        {.name = "row end peak",
         .e = 4092,
         .bins = {{-2, 20}, {-1, 50}, {0, 100}, {1, 60}, {2, 30}},
         .found = true,
         .b_off = 0},
    };
    for (const PeakCase& c : cases) run(true, c);
}

TEST_F(PeakSearch, CoarseSpectrum) {
    // The window here is e - 2 to e + 2, and one lower bin on each side is enough for a peak. As
    // in the fine search, the peak of 100 at e + 2 makes the tone found while the higher first
    // bin, 600 at e - 2, gives the position.
    const std::vector<PeakCase> cases = {
        {.name = "clean peak",
         .e = 100,
         .bins = {{0, 50}, {1, 100}, {2, 60}},
         .found = true,
         .b_off = 1},
        {.name = "slope only",
         .e = 100,
         .bins = {{-3, 11}, {-2, 12}, {-1, 13}, {0, 14}, {1, 15}, {2, 16}, {3, 17}},
         .found = false,
         .b_off = 0},
        {.name = "peak lower than e-2",
         .e = 100,
         .bins = {{-3, 700}, {-2, 600}, {-1, 500}, {1, 50}, {2, 100}},
         .found = true,
         .b_off = -2},
        {.name = "equal peaks keep the first",
         .e = 100,
         .bins = {{-1, 100}, {1, 100}},
         .found = true,
         .b_off = -1},
        {.name = "peak outside the window",
         .e = 100,
         .bins = {{3, 100}},
         .found = false,
         .b_off = 0},
        {.name = "row start", .e = 1, .bins = {{-1, 100}, {0, 60}}, .found = true, .b_off = -1},
        {.name = "row end", .e = 1022, .bins = {{1, 100}}, .found = true, .b_off = 1},
    };
    for (const PeakCase& c : cases) run(false, c);
}

TEST(MatchPeaksToTones, SpacingCases) {
    struct Case {
        const char* name;
        std::vector<int32_t> tones;
        std::function<double(int, double)> freq; // (tone, nominal) -> measured
        double tol;
        std::vector<int32_t> kept; // empty: -1 expected
    };
    // The cases pin the limits: five agreeing peaks are enough but four are not, and ten of twelve
    // pass while nine do not. A common offset of -215 Hz changes nothing, since differences
    // between peaks cancel it, whereas a common factor of 1.025 stretches the differences and
    // fails at 0.02.
    const std::vector<Case> cases = {
        {"exact 0..5",
         {0, 1, 2, 3, 4, 5},
         [](int, double f) { return f; },
         0.02,
         {0, 1, 2, 3, 4, 5}},
        {"tone 5 raised 3%",
         {0, 1, 2, 3, 4, 5},
         [](int t, double f) { return t == 5 ? 1.03 * f : f; },
         0.02,
         {0, 1, 2, 3, 4}},
        {"all raised 2.5%", {0, 1, 2, 3, 4, 5}, [](int, double f) { return 1.025 * f; }, 0.02, {}},
        {"all raised 2.5%, wide tolerance",
         {0, 1, 2, 3, 4, 5},
         [](int, double f) { return 1.025 * f; },
         0.08,
         {0, 1, 2, 3, 4, 5}},
        {"offset cancels",
         {1, 3, 6, 8, 10, 11},
         [](int, double f) { return f - 215.0; },
         0.02,
         {1, 3, 6, 8, 10, 11}},
        {"four entries", {0, 1, 2, 3}, [](int, double f) { return f; }, 0.02, {}},
        {"two of twelve off",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         [](int t, double f) { return (t == 0 || t == 11) ? f + 40.0 : f; },
         0.02,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"three of twelve off",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         [](int t, double f) { return (t == 0 || t == 5 || t == 11) ? f + 40.0 : f; },
         0.02,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float freq[12];
        int32_t tone[12], out[12];
        const int n = static_cast<int>(c.tones.size());
        for (int i = 0; i < n; ++i) {
            tone[i] = c.tones[i];
            freq[i] = static_cast<float>(c.freq(c.tones[i], pm_nom_lt[c.tones[i]]));
        }
        const int m = match_peaks_to_tones(freq, tone, n, out, c.tol);
        // An empty list stands for the -1 outcome; the contents of out are not looked at then.
        if (c.kept.empty()) {
            EXPECT_EQ(m, -1);
            continue;
        }
        ASSERT_EQ(m, static_cast<int>(c.kept.size()));
        // out receives tone numbers, not positions in the input: for the peaks of tones 1, 3, 6,
        // 8, 10, 11 the same numbers are expected, not 0 to 5.
        for (int i = 0; i < m; ++i) EXPECT_EQ(out[i], c.kept[i]) << i;
    }
    int32_t out[12];
    // With a count of 0 the answer must come before either null pointer is read.
    EXPECT_EQ(match_peaks_to_tones(nullptr, nullptr, 0, out, 0.02), -1);
}

TEST(FitScaleOffset, RecoversScaleAndOffset) {
    struct Case {
        std::vector<int32_t> tones;
        double scale, offset;
    };
    const std::vector<Case> cases = {
        {{0, 2, 4, 7, 9, 11}, 1.001, 3.0},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.9971, -37.5},
        {{1, 3, 5, 8, 10}, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        float freq[12];
        const int n = static_cast<int>(c.tones.size());
        for (int i = 0; i < n; ++i) {
            // Measured = scale * nominal + offset. Tone 2 in the first case becomes 1.001 *
            // 1006.167 + 3 = 1010.173 Hz, then is rounded to float as a real measurement would be.
            freq[i] = static_cast<float>(c.scale * pm_nom_lt[c.tones[i]] + c.offset);
        }
        float scale = 0, offset = 0;
        EXPECT_EQ(fit_scale_offset(freq, c.tones.data(), n, &scale, &offset), 0);
        // Neighbouring floats just above 1 are about 1.2e-7 apart, so this tolerance leaves less
        // than two steps for the error of the fit.
        EXPECT_NEAR(scale, c.scale, 2e-7) << n;
        EXPECT_NEAR(offset, c.offset, 5e-4) << n;
    }
}

} // namespace
} // namespace tolvane
