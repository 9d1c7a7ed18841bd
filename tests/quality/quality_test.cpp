// The SNR estimate from the level spread: the folding of the level errors into [-1/2, 1/2], and
// the estimate on levels with a known error spread.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quality/quality.h"

namespace {

using tolvane::kCodeLen;
using tolvane::kNumSub;

// The rms distance from the nearest integer of N(0, sigma^2), summed over the wraps directly.
double folded_rms_by_integration(double sigma) {
    const int n = 20000;
    double s = 0.0, w = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = -8.0 * sigma + 16.0 * sigma * (i + 0.5) / n;
        const double p = std::exp(-0.5 * x * x / (sigma * sigma));
        const double d = x - std::nearbyint(x);
        s += p * d * d;
        w += p;
    }
    return std::sqrt(s / w);
}

TEST(QualityFold, MatchesTheWrappedGaussian) {
    for (double sigma : {0.02, 0.1, 0.2, 0.3, 0.4, 0.5}) {
        EXPECT_NEAR(tolvane::folded_rms(sigma), folded_rms_by_integration(sigma), 1e-5) << sigma;
        EXPECT_NEAR(tolvane::unfold_rms(tolvane::folded_rms(sigma)), sigma, 1e-6) << sigma;
    }
    EXPECT_NEAR(tolvane::folded_rms(0.0), 0.0, 1e-9);
    EXPECT_NEAR(tolvane::folded_rms(3.0), std::sqrt(1.0 / 12.0), 1e-9); // uniform
    // Spreads beyond what a Gaussian can fold to saturate instead of diverging.
    EXPECT_NEAR(tolvane::unfold_rms(0.5), 0.6, 1e-9);
}

TEST(QualityEstimate, RecoversTheSnrOfKnownSpreads) {
    // Sub-carrier k at 8 + 2k dB, except sub-carrier 5 at 7 dB: levels -4..4 plus Gaussian error
    // of the spread that SNR gives; 160 blocks. The sampling error of the estimate (one standard
    // deviation) is about 0.03 dB at 20 dB and 0.09 dB at 7 dB, where the folding flattens the
    // spread: the tolerances are three of them.
    tolvane::LevelObservations obs;
    obs.nblock = 160;
    std::mt19937 g(7);
    std::uniform_int_distribution<int> level(-4, 4);
    std::array<double, kNumSub> snr{};
    for (int k = 0; k < kNumSub; ++k) {
        snr[k] = k == 5 ? 7.0 : 8.0 + 2.0 * k;
        std::normal_distribution<double> e(0.0, tolvane::sigma_from_snr(snr[k]));
        for (int i = 0; i < obs.nblock * kCodeLen; ++i)
            obs.levels[k].push_back(static_cast<float>(level(g) + e(g)));
    }
    const tolvane::SignalQuality q = tolvane::estimate_quality(obs);
    ASSERT_TRUE(q.known);
    double mean_lin = 0.0;
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_NEAR(q.sub_snr_db[k], snr[k], snr[k] < 10 ? 0.3 : 0.1) << k;
        mean_lin += std::pow(10.0, snr[k] / 10.0) / kNumSub;
    }
    EXPECT_EQ(q.weakest, 5);
    EXPECT_NEAR(q.snr_db, 10.0 * std::log10(mean_lin), 0.1);
    char want[96];
    std::snprintf(want, sizeof want,
                  "signal quality: SNR about %.1f dB; weakest sub-carrier 5 at %.1f dB", q.snr_db,
                  q.sub_snr_db[5]);
    EXPECT_EQ(tolvane::quality_line(q), want);
}

TEST(QualityEstimate, LineSaysAboveAndBelowOutsideItsRange) {
    tolvane::SignalQuality q;
    q.known = true;
    q.sub_snr_db.fill(55.0);
    q.sub_snr_db[2] = 33.25;
    q.snr_db = 52.0;
    q.weakest = 2;
    EXPECT_EQ(tolvane::quality_line(q),
              "signal quality: SNR above 40 dB; weakest sub-carrier 2 at 33.2 dB");
    q.snr_db = 5.04;
    q.sub_snr_db[2] = tolvane::snr_from_sigma(0.6);
    EXPECT_EQ(tolvane::quality_line(q),
              "signal quality: SNR about 5.0 dB; weakest sub-carrier 2 below 4 dB");
    // No blocks: nothing known.
    EXPECT_FALSE(tolvane::estimate_quality(tolvane::LevelObservations{}).known);
}

} // namespace
