// Crest-factor reduction: the ratio reached, nothing added outside the signal's band, the signal
// left alone when it is already below the target, the same result for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

#include "tests/common/test_util.h"
#include "transmit/tx.h"
#include "transmit/tx_fft.h"
#include "transmit/tx_papr.h"

namespace tx = tolvane::tx;

namespace {

// A pre-compensated transmission of random data symbols in `mode` with nb blocks, with half a
// second of silence on either side as the transmitter writes it.
std::vector<float> transmission(int mode, int nb, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<std::array<uint32_t, tx::kCodeLen>> words;
    for (int b = 0; b < nb; ++b) {
        std::vector<uint16_t> d(size_t(tx::data_per_block(mode)));
        for (auto& v : d) v = static_cast<uint16_t>(g() % 259);
        words.push_back(tx::encode_block(d, mode));
    }
    const tx::PrecompResult pc = tx::precompensate(tx::slot_levels(words, mode), nb, 5, 4);
    std::vector<float> x(5512, 0.0f);
    x.insert(x.end(), pc.x.begin(), pc.x.end());
    x.resize(x.size() + 5512, 0.0f);
    return x;
}

// Energy of x outside lo..hi Hz and its total energy (one transform of the whole signal).
struct Energy {
    double out = 0, total = 0;
    double fraction() const { return out / total; }
};
Energy out_of_band(const std::vector<float>& x, double lo, double hi) {
    int n = 2;
    while (n < int(x.size())) n *= 2;
    tx::FftPlan plan;
    EXPECT_TRUE(tx::make_fft_plan(n, plan));
    std::vector<std::complex<double>> X(size_t(n), 0.0);
    for (size_t i = 0; i < x.size(); ++i) X[i] = x[i];
    tx::fft_forward(plan, X.data());
    double in = 0, out = 0;
    for (int i = 0; i < n; ++i) {
        const double f = std::fabs((i <= n / 2 ? i : i - n) * tx::kFs / n);
        (f >= lo && f <= hi ? in : out) += std::norm(X[size_t(i)]);
    }
    return {out, in + out};
}

struct PaprCase {
    int mode;
    double target_db;
};

class PaprTarget : public ::testing::TestWithParam<PaprCase> {};

// The measured ratio lands on the target (a little below it at worst), and what the reduction
// changed lies inside the signal's band: its power outside 440-2320 Hz is more than 90 dB below
// its total, so the output's out-of-band energy is the input's. A plain clip at the same level
// puts 4 to 3000 times more energy outside the band.
TEST_P(PaprTarget, ReachesTargetWithinBand) {
    const PaprCase c = GetParam();
    const std::vector<float> x = transmission(c.mode, 3, 100 + uint32_t(c.mode));
    std::vector<float> y = x;
    const tx::PaprResult r = tx::reduce_papr(y, c.target_db, 16, 3);
    const double got = tx::power_stats(y).papr_db();
    std::printf("mode %d target %.1f: %.2f -> %.2f dB in %d passes\n", c.mode, c.target_db,
                r.before_db, got, r.iterations);
    EXPECT_NEAR(r.before_db, tx::power_stats(x).papr_db(), 1e-9);
    EXPECT_GT(r.before_db, 10.5);
    EXPECT_NEAR(r.after_db, got, 0.01);
    EXPECT_LE(got, c.target_db + 0.15);
    EXPECT_GE(got, c.target_db - 0.3);
    EXPECT_GT(r.iterations, 0);

    std::vector<float> diff(x.size()), clipped(x.size());
    const double level = std::sqrt(tx::power_stats(x).mean_power) * std::pow(10, c.target_db / 20);
    for (size_t i = 0; i < x.size(); ++i) {
        diff[i] = y[i] - x[i];
        clipped[i] = static_cast<float>(std::clamp(double(x[i]), -level, level));
    }
    const double edge = tx::kBandEdge; // the band-pass's own transitions count as in band
    const double lo = tx::kBandLo - edge, hi = tx::kBandHi + edge;
    const Energy d = out_of_band(diff, lo, hi), before = out_of_band(x, lo, hi),
                 after = out_of_band(y, lo, hi), clip = out_of_band(clipped, lo, hi);
    std::printf("out of band: %.1f dB of the change; %.1f dB of the signal before, %.1f dB "
                "after; %.1f dB after a plain clip\n",
                10 * std::log10(d.fraction()), 10 * std::log10(before.fraction()),
                10 * std::log10(after.fraction()), 10 * std::log10(clip.fraction()));
    EXPECT_LT(d.fraction(), 1e-9);
    EXPECT_LT(after.out, 1.02 * before.out);
    EXPECT_GT(clip.out, 3 * after.out);
}

INSTANTIATE_TEST_SUITE_P(Targets, PaprTarget,
                         ::testing::Values(PaprCase{0, 10.0}, PaprCase{0, 6.0}, PaprCase{3, 8.0},
                                           PaprCase{3, 5.0}));

// A signal already below the target is returned untouched; the result does not depend on the
// number of threads.
TEST(Papr, UntouchedBelowTargetAndThreadIndependent) {
    const std::vector<float> x = transmission(1, 3, 7);
    std::vector<float> y = x;
    const tx::PaprResult r = tx::reduce_papr(y, 12.0, 16, 2);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(y == x);

    std::vector<float> a = x, b = x;
    tx::reduce_papr(a, 7.0, 16, 1);
    tx::reduce_papr(b, 7.0, 16, 5);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == x);

    std::vector<float> silent(1000, 0.0f);
    EXPECT_EQ(tx::reduce_papr(silent, 6.0, 16, 2).iterations, 0);
    EXPECT_EQ(tx::power_stats(silent).papr_db(), 0.0);
}

#if defined(TOLVANE_TX_BIN)
// The option's range, and its report line; without the option there is no such line.
TEST(Papr, CommandLine) {
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), "hello");
    for (const char* bad : {"4.9", "12.5", "x", ""}) {
        const auto r = tvtest::run_program(
            {TOLVANE_TX_BIN, "--papr", bad, dir.file("in.bin"), dir.file("o.wav")}, dir.path());
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_NE(r.err.find("--papr needs"), std::string::npos) << r.err;
    }
    auto r = tvtest::run_program(
        {TOLVANE_TX_BIN, "--papr", "7", dir.file("in.bin"), dir.file("o.wav")}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("peak-to-mean power ratio"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, ""); // standard output stays free for the recording ("-")
    r = tvtest::run_program({TOLVANE_TX_BIN, dir.file("in.bin"), dir.file("p.wav")}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("peak-to-mean"), std::string::npos) << r.err;
}
#endif

} // namespace
