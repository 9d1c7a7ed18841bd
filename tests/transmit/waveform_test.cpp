// The transmitter's waveform read back through the receiver's own demodulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "acquisition/tone_fit.h"
#include "transmit/tx.h"

namespace tx = tolvane::tx;

namespace {

// Levels of a transmission of random data symbols in `mode` with nb blocks.
std::vector<int8_t> random_levels(int mode, int nb, uint32_t seed) {
    std::printf("random data seed %u\n", seed);
    std::mt19937 g(seed);
    std::vector<std::array<uint32_t, tx::kCodeLen>> words;
    for (int b = 0; b < nb; ++b) {
        std::vector<uint16_t> d(size_t(tx::data_per_block(mode)));
        for (auto& v : d) v = static_cast<uint16_t>(g() % 259);
        words.push_back(tx::encode_block(d, mode));
    }
    return tx::slot_levels(words, mode);
}

struct ErrStats {
    double rms = 0, max = 0;
};

ErrStats read_back_error(const std::vector<float>& x, const std::vector<int8_t>& levels, int nb) {
    std::vector<int16_t> pcm;
    EXPECT_EQ(tx::to_int16(x, 1.0, pcm), 0);
    std::vector<float> read;
    EXPECT_TRUE(tx::read_slot_levels(pcm, nb, read, 4));
    const int64_t nslot = tx::slot_count(nb);
    ErrStats s;
    int64_t n = 0;
    for (int64_t i = 0; i < nslot; ++i) {
        if (tx::idle_slot(i, nslot)) continue;
        for (int k = 0; k < 8; ++k) {
            const double e = read[size_t(i * 8 + k)] - levels[size_t(i * 8 + k)];
            s.rms += e * e;
            s.max = std::max(s.max, std::fabs(e));
            ++n;
        }
    }
    s.rms = std::sqrt(s.rms / double(n));
    return s;
}

// The pre-compensated waveform reads back the sent levels at the slot centres; plain levels do
// not (the receiver's filtering spreads every step into its neighbours).
TEST(TxWaveform, PrecompensatedLevelsReadBack) {
    const int nb = 3;
    for (int mode : {0, 3}) {
        const auto levels = random_levels(mode, nb, 4242 + mode);
        std::vector<float> plain(levels.begin(), levels.end());
        const ErrStats raw = read_back_error(tx::synthesize(plain, nb, 4), levels, nb);
        const tx::PrecompResult pc = tx::precompensate(levels, nb, 5, 4);
        const ErrStats got = read_back_error(pc.x, levels, nb);
        std::printf("mode %d: plain rms %.4f max %.4f; pre-compensated rms %.4f max %.4f\n", mode,
                    raw.rms, raw.max, got.rms, got.max);
        EXPECT_GT(raw.rms, 0.05);
        EXPECT_LT(got.rms, 0.015);
        EXPECT_LT(got.max, 0.07);
        EXPECT_NEAR(got.rms, pc.rms_err, 1e-9);
        EXPECT_NEAR(got.max, pc.max_err, 1e-9);
        // pre-compensation stays within its clip
        for (size_t j = 0; j < levels.size(); ++j)
            ASSERT_LE(std::fabs(pc.steps[j] - levels[j]), 0.8f + 1e-6f);
    }
}

// Magnitude of the DFT of x[at .. at+len) at f Hz (f a whole multiple of fs / len: no leakage).
double dft_mag(const std::vector<float>& x, int64_t at, int64_t len, double f) {
    double re = 0, im = 0;
    for (int64_t n = 0; n < len; ++n) {
        const double a = 2 * std::numbers::pi * f * double(n) / tx::kFs;
        re += x[size_t(at + n)] * std::cos(a);
        im -= x[size_t(at + n)] * std::sin(a);
    }
    return std::hypot(re, im);
}

// With every step zero each sub-carrier is a steady carrier whose amplitude dips once per slot:
// A = 0.85 - 0.15 cos(2 pi n / 90). The dip's sidebands at +-122.5 Hz lie in the low-pass
// transition band, where the filter's gain is 1/2 + 1/2 cos(pi (122.5 - 120) / 15); the carrier
// itself passes with gain 1. 4410 samples hold whole periods of every line (all multiples of
// 2.5 Hz), so the DFT separates them exactly.
TEST(TxWaveform, LowPassGainAtTheDipSidebands) {
    const int nb = 1;
    const std::vector<float> steps(size_t(tx::slot_count(nb)) * 8, 0.0f);
    const std::vector<float> x = tx::synthesize(steps, nb, 4);
    const int64_t at = 9000, len = 4 * 4410; // well inside the data section, away from the ramps
    ASSERT_LT(at + len + 3000, tx::last_framing(nb));
    const double want_gain = 0.5 + 0.5 * std::cos(std::numbers::pi * 2.5 / 15.0);
    for (int k = 0; k < 8; ++k) {
        const double fk = 575.0 + 230.0 * k;
        const double carrier = dft_mag(x, at, len, fk);
        EXPECT_NEAR(carrier / (3000.0 * 0.85 * double(len) / 2.0), 1.0, 1e-3)
            << "sub-carrier " << k;
        for (double side : {-122.5, 122.5}) {
            const double gain = dft_mag(x, at, len, fk + side) / carrier / (0.075 / 0.85);
            EXPECT_NEAR(gain, want_gain, 0.005) << "sub-carrier " << k << " sideband " << side;
        }
    }
}

// One burst sample written out: tone j at amplitude 3000 (600 for tones 3, 5, 6 and 8), phase
// pi j^2 / 12 at the burst's first sample, 64-sample raised-cosine ramps at both ends.
double burst_sample(int64_t n, int64_t len) {
    if (n < 0 || n >= len) return 0.0;
    auto ramp = [](int64_t m) {
        return m >= 64 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * (double(m) + 0.5) / 64.0);
    };
    const double env = std::min(ramp(n), ramp(len - 1 - n));
    double v = 0;
    for (int j = 0; j < 12; ++j) {
        const double amp = (j == 3 || j == 5 || j == 6 || j == 8) ? 600.0 : 3000.0;
        v += amp * std::cos(2 * std::numbers::pi * tolvane::pm_nom_lt[j] * double(n) / tx::kFs +
                            std::numbers::pi * j * j / 12.0);
    }
    return env * v;
}

// Where no sub-carrier reaches (the sub-carriers' low-pass spans 2048 samples each way around
// their envelopes, 4891 .. t_G + 1789), the output is the leader from sample 0 and the trailer of
// 2048 samples from t_G + 1955, sample for sample, then silence.
TEST(TxWaveform, BurstsSampleForSample) {
    for (int nb : {1, 4}) {
        const std::vector<float> steps(size_t(tx::slot_count(nb)) * 8, 1.0f);
        const std::vector<float> x = tx::synthesize(steps, nb, 4);
        const int64_t tg = tx::last_framing(nb), trailer = tg + 1955;
        double worst = 0;
        for (int64_t n = 0; n < 4891 - 2048; ++n)
            worst = std::max(worst, std::fabs(x[size_t(n)] - burst_sample(n, 4846)));
        for (int64_t n = tg + 1789 + 2048; n < int64_t(x.size()); ++n)
            worst = std::max(worst, std::fabs(x[size_t(n)] - burst_sample(n - trailer, 2048)));
        EXPECT_LT(worst, 0.02) << "nb " << nb;
    }
}

double pearson(const std::vector<double>& a, const float* b) {
    double ma = 0, mb = 0;
    const size_t n = a.size();
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= double(n), mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// Hamming-windowed 1024-point magnitude spectrum, bins 47..214, by a direct DFT.
std::vector<double> burst_spectrum(const std::vector<float>& x, int64_t at) {
    std::vector<double> mag;
    for (int bin = 47; bin <= 214; ++bin) {
        double re = 0, im = 0;
        for (int n = 0; n < 1024; ++n) {
            const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / 1023.0);
            const double a = -2 * std::numbers::pi * bin * n / 1024.0;
            re += w * x[size_t(at + n)] * std::cos(a);
            im += w * x[size_t(at + n)] * std::sin(a);
        }
        mag.push_back(std::hypot(re, im));
    }
    return mag;
}

TEST(TxWaveform, TimelineLevelsAndBursts) {
    const int nb = 3;
    const auto levels = random_levels(1, nb, 99);
    const tx::PrecompResult pc = tx::precompensate(levels, nb, 4, 4);
    const auto& x = pc.x;
    ASSERT_EQ(int64_t(x.size()), tx::transmission_length(nb));
    const int64_t tg = tx::last_framing(nb);
    // leader and trailer: their spectrum matches the receiver's reference burst
    EXPECT_GT(pearson(burst_spectrum(x, 1500), tolvane::trail_spec_nom), 0.999);
    EXPECT_GT(pearson(burst_spectrum(x, tg + 1955 + 512), tolvane::trail_spec_nom), 0.999);
    // silence before the sub-carriers start (after the filter's reach) and at the end
    for (int64_t n = tg + 4003; n < int64_t(x.size()); ++n) ASSERT_EQ(x[size_t(n)], 0.0f);
    // data section: RMS about 5070, peak well inside 16 bits
    double p = 0, peak = 0;
    const int64_t a = 7000, b = tg - 1000;
    for (int64_t n = a; n < b; ++n) {
        p += double(x[size_t(n)]) * x[size_t(n)];
        peak = std::max(peak, std::fabs(double(x[size_t(n)])));
    }
    const double rms = std::sqrt(p / double(b - a));
    std::printf("data section rms %.1f peak %.1f\n", rms, peak);
    EXPECT_NEAR(rms, 5070.0, 250.0);
    EXPECT_LT(peak, 26000.0);
}

} // namespace

namespace {

// Every float of the synthesis and of the whole pre-compensation is the same for every number
// of threads (the work is cut the same way whatever the count; the threads only take pieces).
TEST(TxWaveform, SameSamplesForEveryThreadCount) {
    const int nb = 4;
    const auto levels = random_levels(1, nb, 77);
    const std::vector<float> steps(levels.begin(), levels.end());
    const std::vector<float> one = tx::synthesize(steps, nb, 1);
    const tx::PrecompResult pc1 = tx::precompensate(levels, nb, 2, 1);
    for (int threads : {2, 3, 8, 16}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(tx::synthesize(steps, nb, threads) == one);
        const tx::PrecompResult pc = tx::precompensate(levels, nb, 2, threads);
        EXPECT_TRUE(pc.x == pc1.x);
        EXPECT_TRUE(pc.steps == pc1.steps);
    }
}

} // namespace
