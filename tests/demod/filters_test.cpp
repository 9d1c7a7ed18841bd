// Filter library: gains, pass-through of the interpolators, the polyphase mirror property and
// agreement with a direct double-precision convolution. Input buffers are sized exactly to the
// samples each filter may read, so the sanitizer build catches any read outside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "demod/filters.h"

namespace tolvane {
namespace {

// Tests add small offsets to this base, so a failing case can be replayed with the same noise.
constexpr uint32_t kSeed = 20261222;

// Buffer holding exactly x[-before .. after], with x pointing at index 0.
struct Window {
    // Holds before + after + 1 samples; x() offsets into it by before, which makes negative
    // indices down to -before valid. Any index outside that span leaves the allocation.
    std::vector<float> buf;
    int64_t before;
    Window(int64_t before_, int64_t after, float fill)
        : buf(before_ + after + 1, fill), before(before_) {}
    float* x() { return buf.data() + before; }
};

// The generator's sequence is fixed by the standard but the distribution's is not, so one seed can
// give different samples under another standard library.
void fill_random(std::vector<float>& v, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
    for (float& f : v) f = d(gen);
}

struct DecimCase {
    const char* name;
    void (*fn)(const float*, float*, uint32_t);
    // Half-length: the filter has 2h + 1 symmetric taps and reads h samples on each side of its
    // centre.
    uint32_t h;
    uint32_t d;
    // The h + 1 distinct taps, outermost first, so c[h] is the centre tap.
    const float* c;
    double gain; // zero-frequency gain
};

const DecimCase kDecim[] = {
    {"decimate_by_5", decimate_by_5, 8, 5, ds1cf, 1.416325},
    {"decimate_by_4", decimate_by_4, 9, 4, ds2cf, 1.410679},
    {"decimate_by_2", decimate_by_2, 14, 2, ds3cf, 0.9971826},
    {"smoothing_lowpass", smoothing_lowpass, 16, 1, lp01cf, 0.9988736},
};

TEST(Filters, ConstantInputGivesTheStageGain) {
    for (const DecimCase& dc : kDecim) {
        const uint32_t n = 37;
        const float v = -1234.5f;
        // Output i is centred on x[i * d], so the last one reads up to (n - 1) * d + h. For
        // decimate_by_5 that is 36 * 5 + 8 = 188, giving x[-8 .. 188]. n must be at least 1, as n
        // - 1 is unsigned.
        Window w(dc.h, (n - 1) * dc.d + dc.h, v);
        std::vector<float> y(n, 0.0f);
        dc.fn(w.x(), y.data(), n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_NEAR(y[i] / v, dc.gain, 1e-6) << dc.name << " output " << i;
    }
}

// Direct convolution with the full tap array, in double.
std::vector<double> reference_fir(const float* x, uint32_t n, uint32_t h, uint32_t d,
                                  const float* c) {
    std::vector<double> taps(2 * h + 1);
    // Unfolds the half array: with h = 2, c = {a, b, m} becomes a b m b a. At j = h both
    // assignments hit the centre tap.
    for (uint32_t j = 0; j <= h; ++j) taps[j] = taps[2 * h - j] = c[j];
    std::vector<double> y(n, 0.0);
    for (uint32_t i = 0; i < n; ++i) {
        double s = 0.0;
        // The sample index is formed in signed 64-bit because it starts below zero: output 0 with
        // h = 8 begins at x[-8].
        for (uint32_t t = 0; t <= 2 * h; ++t)
            s += taps[t] * x[static_cast<int64_t>(i) * d + t - static_cast<int64_t>(h)];
        y[i] = s;
    }
    return y;
}

// Largest error relative to the largest reference output, not sample by sample, since outputs that
// nearly cancel to zero would inflate a per-sample ratio. The reference must have a non-zero
// value, or the result is 0 / 0.
double max_rel_error(const std::vector<float>& y, const std::vector<double>& ref) {
    double peak = 0.0, err = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        peak = std::max(peak, std::fabs(ref[i]));
        err = std::max(err, std::fabs(y[i] - ref[i]));
    }
    return err / peak;
}

TEST(Filters, DecimatorsMatchDirectConvolution) {
    std::printf("seed %u\n", kSeed);
    uint32_t seed = kSeed;
    for (const DecimCase& dc : kDecim) {
        for (uint32_t n : {1u, 7u, 8u, 131u, 539u}) {
            Window w(dc.h, (n - 1) * dc.d + dc.h, 0.0f);
            // Each filter and length pair gets its own seed: with five lengths per filter,
            // decimate_by_4 at n = 1 uses kSeed + 5.
            fill_random(w.buf, seed++);
            std::vector<float> y(n);
            dc.fn(w.x(), y.data(), n);
            EXPECT_LT(max_rel_error(y, reference_fir(w.x(), n, dc.h, dc.d, dc.c)), 1e-6)
                << dc.name << " n " << n;
        }
    }
}

TEST(Filters, GenericFiltersMatchDirectConvolution) {
    std::mt19937 gen(kSeed + 7);
    std::uniform_real_distribution<float> cd(-1.0f, 1.0f);
    struct Shape {
        uint32_t h, d, n;
    };
    // The shape with h = 0 is a single tap, which reduces the filter to a plain scaling of x[i]
    // with no neighbours read.
    for (const Shape s : {Shape{0, 1, 5}, Shape{3, 1, 19}, Shape{5, 3, 17}, Shape{11, 7, 9}}) {
        std::vector<float> c(s.h + 1);
        for (float& v : c) v = cd(gen);
        Window w(s.h, (s.n - 1) * s.d + s.h, 0.0f);
        fill_random(w.buf, static_cast<uint32_t>(gen()));
        std::vector<float> y(s.n);
        fir_filter_decimating(w.x(), y.data(), s.n, s.h, s.d, c.data());
        const std::vector<double> ref = reference_fir(w.x(), s.n, s.h, s.d, c.data());
        EXPECT_LT(max_rel_error(y, ref), 1e-6) << "fir_filter_decimating h " << s.h << " d " << s.d;
        if (s.d == 1) {
            std::vector<float> y1(s.n);
            fir_filter(w.x(), y1.data(), s.n, s.h, c.data());
            // Exact equality, not a tolerance: with a step of 1 the two generic filters must round
            // identically.
            EXPECT_EQ(y1, y) << "fir_filter h " << s.h;
        }
    }
}

TEST(Filters, DecimatorsBitForBitTheGenericFilter) {
    // The decimators split their input by phase a piece of outputs at a time; every output must
    // still be the generic filter's, across piece boundaries and in the last outputs.
    uint32_t seed = kSeed + 11;
    for (const DecimCase& dc : kDecim) {
        for (uint32_t n : {1u, 7u, 8u, 255u, 256u, 257u, 539u, 600u}) {
            Window w(dc.h, (n - 1) * dc.d + dc.h, 0.0f);
            fill_random(w.buf, seed++);
            std::vector<float> y(n), want(n);
            dc.fn(w.x(), y.data(), n);
            fir_filter_decimating(w.x(), want.data(), n, dc.h, dc.d, dc.c);
            EXPECT_EQ(y, want) << dc.name << " n " << n;
        }
    }
}

TEST(Filters, FirstDecimatorOnTheSplitLayoutBitForBit) {
    std::vector<float> x(kDs1In);
    fill_random(x, kSeed + 12);
    // Slots that receive no sample stay NaN, so using one in a sum turns the output into NaN and
    // fails the comparison.
    std::vector<float> split(5 * kDs1Phase, std::nanf(""));
    // Five lanes of kDs1Phase slots, one per input phase: sample 13 goes to lane 3, slot 2.
    for (int j = 0; j < kDs1In; ++j) split[static_cast<size_t>((j % 5) * kDs1Phase + j / 5)] = x[j];
    std::vector<float> y(kDs1Out), want(kDs1Out);
    decimate_by_5_split(split.data(), y.data());
    // The plain decimator reads 8 samples before its pointer, so starting at 8 makes its first
    // window begin at x[0], where the split layout begins.
    decimate_by_5(x.data() + 8, want.data(), kDs1Out);
    EXPECT_EQ(y, want);
}

TEST(Filters, FiltersWithNoOutputsWriteNothing) {
    std::vector<float> x(64, 1.0f);
    std::vector<float> y(4, -7.0f);
    decimate_by_5(x.data() + 32, y.data(), 0);
    decimate_by_4(x.data() + 32, y.data(), 0);
    decimate_by_2(x.data() + 32, y.data(), 0);
    smoothing_lowpass(x.data() + 32, y.data(), 0);
    interpolate_by_2(x.data() + 32, y.data(), 0);
    for (float v : y) EXPECT_EQ(v, -7.0f);
}

TEST(Filters, HalfSampleInterpolator) {
    const uint32_t m = 29;
    // Odd output 2i + 1 lies halfway between x[i] and x[i + 1] and uses 12 samples on each side,
    // x[i - 11 .. i + 12]; for m = 29 the whole read is x[-11 .. 40].
    Window w(11, m - 1 + 12, 0.0f);
    fill_random(w.buf, kSeed + 1);
    std::vector<float> y(2 * m);
    interpolate_by_2(w.x(), y.data(), m);
    for (uint32_t i = 0; i < m; ++i) {
        EXPECT_EQ(y[2 * i], w.x()[i]) << i;
        double ref = 0.0;
        // Taps are stored outermost first: b = 0 pairs is1cI[11] with the nearest neighbours x[i]
        // and x[i + 1], b = 11 pairs is1cI[0] with the farthest.
        for (int b = 0; b < 12; ++b)
            ref +=
                static_cast<double>(is1cI[11 - b]) * (w.x()[int(i) - b] + double(w.x()[i + 1 + b]));
        EXPECT_NEAR(y[2 * i + 1], ref, 1e-6 * 30000.0) << i;
    }
    // Constant input: the odd outputs carry the tap sum 1.000273.
    Window c(11, m - 1 + 12, 100.0f);
    interpolate_by_2(c.x(), y.data(), m);
    for (uint32_t i = 0; i < m; ++i) EXPECT_NEAR(y[2 * i + 1], 100.0273f, 2e-4) << i;
}

TEST(Filters, PolyphaseRowsAreMirrorImages) {
    std::mt19937 gen(kSeed + 2);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        float p[8], q[8]; // p[-3..4] stored at [0..7]; q is p mirrored about p[0]..p[1]
        for (float& v : p) v = d(gen);
        for (int j = 0; j < 8; ++j) q[j] = p[7 - j];
        EXPECT_EQ(interpolate_by_20_at(0, p + 3), p[3]);
        // Fraction k from one end is fraction 20 - k from the other. The mirrored products are
        // added in a different order, so rounding may differ and a small tolerance is needed.
        for (int k = 1; k < 20; ++k)
            EXPECT_NEAR(interpolate_by_20_at(k, p + 3), interpolate_by_20_at(20 - k, q + 3), 2e-7)
                << "k " << k;
    }
    // The tables themselves must match exactly; row 10 is its own mirror and so must be symmetric.
    for (int k = 1; k < 20; ++k)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(is2cI[k][j], is2cI[20 - k][7 - j]);
}

TEST(Filters, InterpolatorBy40) {
    // The chunk loop's length (working storage on the stack) and a longer one (on the heap).
    for (uint32_t len : {23u, 100u}) {
        // The half-sample stage runs from x - 2 for len + 5 inputs and reaches 11 back and 12
        // ahead, hence x[-13 .. len + 14].
        Window w(13, len + 14, 0.0f);
        fill_random(w.buf, kSeed + 3);
        std::vector<float> y(40 * len);
        ASSERT_EQ(interpolate_by_40(w.x(), y.data(), len), 0);
        // The composition it is built from: half-sample values, then 20 polyphase fractions.
        std::vector<float> u(2 * len + 10);
        // Starting two samples early puts x[i] at u[2i + 4], leaving room for the polyphase stage,
        // which reads from 3 values before its position to 4 after.
        interpolate_by_2(w.x() - 2, u.data(), len + 5);
        for (uint32_t i = 0; i < len; ++i) {
            EXPECT_EQ(y[40 * i], w.x()[i]) << i;
            // s selects the half-sample interval and k the twentieth within it: i = 1, s = 1, k =
            // 5 is y[65], at input position 1.625, interpolated between u[7] and u[8].
            for (int s = 0; s < 2; ++s)
                for (int k = 0; k < 20; ++k)
                    EXPECT_EQ(y[40 * i + 20 * s + k],
                              interpolate_by_20_at(k, u.data() + 2 * i + 4 + s))
                        << len << " " << i << " " << s << " " << k;
        }
    }
    // Constant input: every output within the ripple of the chain.
    const uint32_t m = 23;
    std::vector<float> y(40 * m);
    Window c(13, m + 14, 500.0f);
    ASSERT_EQ(interpolate_by_40(c.x(), y.data(), m), 0);
    for (uint32_t r = 0; r < 40 * m; ++r) {
        EXPECT_GE(y[r], 0.9996f * 500.0f) << r;
        EXPECT_LE(y[r], 1.0007f * 500.0f) << r;
    }
}

TEST(Filters, InterpolatorWithNoInputsReadsItsWindowAndWritesNothing) {
    Window w(13, 14, 3.0f); // exactly x[-13 .. 14]
    float y[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    // A length of zero counts as success, not as an error.
    EXPECT_EQ(interpolate_by_40(w.x(), y, 0), 0);
    for (float v : y) EXPECT_EQ(v, -1.0f);
}

} // namespace
} // namespace tolvane
