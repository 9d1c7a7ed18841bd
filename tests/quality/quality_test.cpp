// The SNR estimate from the level spread: the folding of the level errors into [-1/2, 1/2], the
// estimate on levels with a known error spread, the levels of re-read blocks, the quality line on
// a table of sub-carrier figures, and the audio level.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quality/quality.h"
#include "quality/quality_internal.h"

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
    double mean_db = 0.0;
    for (int k = 0; k < kNumSub; ++k) {
        snr[k] = k == 5 ? 7.0 : 8.0 + 2.0 * k;
        std::normal_distribution<double> e(0.0, tolvane::sigma_from_snr(snr[k]));
        for (int i = 0; i < obs.nblock * kCodeLen; ++i)
            obs.levels[k].push_back(static_cast<float>(level(g) + e(g)));
    }
    const tolvane::SignalQuality q = tolvane::estimate_quality(obs);
    ASSERT_TRUE(q.known);
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_NEAR(q.sub_snr_db[k], snr[k], snr[k] < 10 ? 0.3 : 0.1) << k;
        mean_db += snr[k] / kNumSub;
    }
    EXPECT_EQ(q.weakest, 5);
    EXPECT_NEAR(q.snr_db, mean_db, 0.1);
    char want[96];
    std::snprintf(want, sizeof want,
                  "signal quality: SNR about %.1f dB; weakest sub-carrier 5 at %.1f dB", q.snr_db,
                  q.sub_snr_db[5]);
    EXPECT_EQ(tolvane::quality_line(q), want);
}

// The line on a table of sub-carrier figures: the whole is the mean of the figures limited to the
// range the estimate tells, so it is never below the weakest and says "above" only when no
// sub-carrier is below the range.
struct LineCase {
    const char* label;
    std::array<double, kNumSub> sub;
    const char* line;
};

TEST(QualityLine, WholeAndWeakestNeverDisagree) {
    const double lo = tolvane::snr_shown_min();
    const LineCase cases[] = {
        {"clean",
         {55, 48, 41, 58, 44, 50, 46, 52},
         "signal quality: SNR above 40 dB on every sub-carrier"},
        // A lossy codec's damage on one sub-carrier: the others' high figures do not hide it.
        {"one_damaged",
         {55, 48, 41, 58, 44, 8.6, 46, 52},
         "signal quality: SNR about 36.1 dB; weakest sub-carrier 5 at 8.6 dB"},
        {"clean_but_one_below_40",
         {55, 48, 41, 58, 44, 50, 33.25, 52},
         "signal quality: SNR about 39.2 dB; weakest sub-carrier 6 at 33.2 dB"},
        {"white_noise",
         {12.0, 12.4, 11.6, 12.2, 11.8, 12.0, 12.1, 11.9},
         "signal quality: SNR about 12.0 dB; weakest sub-carrier 2 at 11.6 dB"},
        {"equal_weakest_first",
         {20, 18, 22, 18, 20, 22, 20, 20},
         "signal quality: SNR about 20.0 dB; weakest sub-carrier 1 at 18.0 dB"},
        // Below the range a figure counts as the range's floor.
        {"one_swamped",
         {6, 6, -20, 6, 6, 6, 6, 6},
         "signal quality: SNR about 5.6 dB; weakest sub-carrier 2 below 4 dB"},
        {"all_swamped",
         {lo, lo, lo, lo, lo, lo, lo, lo},
         "signal quality: SNR below 4 dB; weakest sub-carrier 0 below 4 dB"},
    };
    for (const LineCase& c : cases) {
        const tolvane::SignalQuality q = tolvane::quality_from_subcarriers(c.sub);
        ASSERT_TRUE(q.known) << c.label;
        EXPECT_EQ(tolvane::quality_line(q), c.line) << c.label;
        double mean = 0.0, low = 1e9;
        for (double v : c.sub) {
            const double shown = std::clamp(v, lo, tolvane::kSnrShownMax);
            mean += shown / kNumSub;
            low = std::min(low, shown);
        }
        EXPECT_DOUBLE_EQ(q.snr_db, mean) << c.label;
        EXPECT_DOUBLE_EQ(q.sub_snr_db[static_cast<size_t>(q.weakest)], low) << c.label;
        EXPECT_GE(q.snr_db, low) << c.label;
        const bool above = std::string(c.line).find("above") != std::string::npos;
        EXPECT_EQ(above, low >= tolvane::kSnrShownMax) << c.label;
    }
    // No blocks: nothing known.
    EXPECT_FALSE(tolvane::estimate_quality(tolvane::LevelObservations{}).known);
}

// The levels of a block the block stage read elsewhere replace those at its own slots; the other
// blocks keep theirs, and a block outside the observations changes nothing.
TEST(QualityLevels, ReReadBlocksReplaceTheirOwnSlots) {
    tolvane::LevelObservations planned;
    planned.nblock = 3;
    for (int k = 0; k < kNumSub; ++k)
        for (int i = 0; i < 3 * kCodeLen; ++i) planned.levels[k].push_back(0.25f);
    tolvane::BlocksResult blocks;
    tolvane::BlocksResult::LevelsRead r;
    r.block = 1;
    for (int j = 0; j < kCodeLen; ++j)
        for (int k = 0; k < kNumSub; ++k) r.levels[j][k] = static_cast<float>(10 * k + j % 9 - 4);
    blocks.read_elsewhere.push_back(r);
    r.block = 3;
    blocks.read_elsewhere.push_back(r);
    const tolvane::LevelObservations seen = tolvane::levels_as_read(planned, blocks);
    ASSERT_EQ(seen.nblock, 3);
    for (int k = 0; k < kNumSub; ++k) {
        ASSERT_EQ(seen.levels[k].size(), static_cast<size_t>(3 * kCodeLen));
        for (int i = 0; i < 3 * kCodeLen; ++i) {
            const int b = i / kCodeLen, j = i % kCodeLen;
            const float want = b == 1 ? static_cast<float>(10 * k + j % 9 - 4) : 0.25f;
            ASSERT_EQ(seen.levels[k][i], want) << k << " " << i;
        }
    }
}

// The level of a handful of samples: full scale 32768, clipped at +-32767 and beyond.
TEST(AudioLevel, PeakRmsAndClippedOfSamples) {
    const std::vector<int16_t> x = {32767, -32768, -32767, 32766, 0, 100, -100, 16384};
    const tolvane::AudioLevel a = tolvane::measure_audio_level(x.data(), 8);
    ASSERT_TRUE(a.known);
    EXPECT_EQ(a.samples, 8);
    EXPECT_EQ(a.peak, 32768);
    EXPECT_EQ(a.clipped, 3);
    double sq = 0.0;
    for (int16_t v : x) sq += static_cast<double>(v) * v;
    EXPECT_DOUBLE_EQ(a.rms, std::sqrt(sq / 8));
    EXPECT_DOUBLE_EQ(a.peak_dbfs(), 0.0);
    EXPECT_EQ(tolvane::level_line(a),
              "audio level: peak 0.0 dBFS, RMS -2.7 dBFS; 3 samples clipped");

    const std::vector<int16_t> one = {32767, 1000, -1000};
    EXPECT_EQ(tolvane::level_line(tolvane::measure_audio_level(one.data(), 3)),
              "audio level: peak -0.0 dBFS, RMS -4.8 dBFS; 1 sample clipped");
    const std::vector<int16_t> quiet = {3277, -3277, 3277, -3277};
    EXPECT_EQ(tolvane::level_line(tolvane::measure_audio_level(quiet.data(), 4)),
              "audio level: peak -20.0 dBFS, RMS -20.0 dBFS; no samples clipped");
    const std::vector<int16_t> zeros(5, 0);
    const tolvane::AudioLevel z = tolvane::measure_audio_level(zeros.data(), 5);
    EXPECT_TRUE(z.known);
    EXPECT_EQ(tolvane::level_line(z), "audio level: silence (every sample is 0)");
    EXPECT_FALSE(tolvane::measure_audio_level(zeros.data(), 0).known);
}

// A recording longer than the pieces it is read in gives what its samples give at once.
TEST(AudioLevel, RecordingReadInPiecesAsAWhole) {
    std::vector<int16_t> x(200000);
    std::mt19937 g(3);
    std::uniform_int_distribution<int> v(-32768, 32767);
    for (int16_t& s : x) s = static_cast<int16_t>(v(g) / 4);
    for (size_t i : {0ul, 65535ul, 65536ul, 131071ul, 199999ul}) x[i] = i % 2 ? -32768 : 32767;
    const tolvane::Recording rec =
        tolvane::Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), 1.0 / 11025);
    const tolvane::AudioLevel whole = tolvane::measure_audio_level(x.data(), 200000);
    const tolvane::AudioLevel read = tolvane::measure_audio_level(rec);
    EXPECT_EQ(read.samples, 200000);
    EXPECT_EQ(read.clipped, 5);
    EXPECT_EQ(read.clipped, whole.clipped);
    EXPECT_EQ(read.peak, whole.peak);
    EXPECT_EQ(read.rms, whole.rms);
}

} // namespace
