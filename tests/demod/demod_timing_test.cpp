// Time alignment of the demodulation: a smooth phase transition of the received sub-carrier,
// centred on a known input sample, must be centred on that sample in the unwrapped phase, and
// 45 samples later (the middle of the 90-sample window) in the phase-difference track. Every
// filter of the chain is linear-phase, so any slip in the chain's offsets moves these centres by
// whole samples. The transition is slow enough to pass the decimated band undistorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "demod/demod.h"
#include "tests/common/test_util.h"
#include "tests/demod/demod_fixture.h"

namespace tolvane {
namespace {

constexpr double T = kDefaultTPeriod;

// Fractional position where v, running from the level before to the level after i0 - 200 ..
// i0 + 200, first crosses their mean, by linear interpolation between neighbours.
double crossing(const std::vector<float>& v, int64_t i0, double before, double after) {
    const double mid = (before + after) / 2.0;
    const double sgn = after > before ? 1.0 : -1.0;
    for (int64_t i = i0 - 200; i < i0 + 200; ++i) {
        const double a = sgn * (v[i] - mid);
        const double b = sgn * (v[i + 1] - mid);
        if (a < 0.0 && b >= 0.0) return static_cast<double>(i) + a / (a - b);
    }
    return -1e9;
}

constexpr double kRamp = 400.0; // samples over which the phase moves

// A tone at the oscillator frequency whose phase rises by `jump` radians along a raised-cosine
// ramp centred on sample s.
std::vector<int16_t> stepped_tone(int64_t n, double f, int64_t s, double jump) {
    return demodtest::tone(n, 8000.0, [=](double i) {
        const double u = std::clamp((i - static_cast<double>(s)) / kRamp + 0.5, 0.0, 1.0);
        return kTwoPi * f * T * i + 0.4 + jump * (0.5 - 0.5 * std::cos(kTwoPi / 2 * u));
    });
}

TEST(DemodTiming, PhaseStepLandsOnItsSampleInEveryChunk) {
    const int32_t L = 1500;
    const double f = 1265.0;
    const int64_t first = L + kFirstOutOffset;
    // Steps in the first chunk, either side of chunk boundaries, and deep into the recording.
    for (int64_t at : {int64_t{300}, int64_t{919}, int64_t{920}, int64_t{920} * 4 + 1,
                       int64_t{920} * 7 + 460, int64_t{920} * 30 + 13}) {
        const int64_t s = first + at;
        const int64_t n = s + 3000;
        // The received phase is the negated oscillator-relative angle: +jump raises it.
        const double jump = 2.5;
        std::vector<int16_t> x = stepped_tone(n, f, s, jump);
        std::vector<float> ph, am;
        ASSERT_EQ(demod_subcarrier_mem(x.data(), n, L, f, T, 0.0, ph, am), 0);
        const int64_t i0 = s - first; // phase value i belongs to sample first + i
        const double before = ph[i0 - 300], after = ph[i0 + 300];
        ASSERT_NEAR(after - before, jump, 0.01) << "step at " << at;
        EXPECT_NEAR(crossing(ph, i0, before, after), static_cast<double>(i0), 0.2)
            << "step at " << at;
    }
}

TEST(DemodTiming, PhaseDifferenceTrackEnclosesTheStep) {
    const int32_t L = 2500;
    double f[kNumSub];
    demodtest::nominal_freqs(f);
    const int k = 2;
    const int64_t s = L + 9000;
    const double jump = 1.5;
    std::vector<int16_t> x = stepped_tone(s + 5000, f[k], s, jump);
    Tracks tr;
    ASSERT_EQ(demodtest::demodulate_samples(x, demodtest::plan_for(L, f), tr), 0);
    // Entry i is the advance from sample L + 2059 + i to L + 2149 + i, so the bump it makes is
    // centred where the window's middle, L + 2104 + i, meets s; its area is the whole jump
    // over 90 window positions, through the smoothing gain.
    const Track& d = tr.dif7n[k];
    const int64_t centre = s - L - 2104;
    double area = 0.0, moment = 0.0;
    for (int64_t i = centre - 600; i <= centre + 600; ++i) {
        area += d.at(i);
        moment += static_cast<double>(i) * d.at(i);
    }
    EXPECT_NEAR(d.at(centre - 600), 0.0, 2e-3);
    EXPECT_NEAR(d.at(centre + 600), 0.0, 2e-3);
    EXPECT_NEAR(area, 90.0 * jump / kLevelUnit * 0.9988736, 0.05);
    EXPECT_NEAR(moment / area, static_cast<double>(centre), 0.05);
}

} // namespace
} // namespace tolvane
