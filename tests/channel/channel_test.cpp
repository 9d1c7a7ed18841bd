// Channel simulator: noise level, frequency shift and drift, clock ratio, gain, determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "channel/channel.h"
#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace ch = tolvane::ch;

namespace {

constexpr double kFs = 11025.0;

// `lead` zero samples, a tone of n samples, `lead` zero samples.
std::vector<int16_t> tone(double f, double amp, int64_t n, int64_t lead = 0) {
    std::vector<int16_t> x(size_t(n + 2 * lead), 0);
    for (int64_t i = 0; i < n; ++i)
        x[size_t(lead + i)] = static_cast<int16_t>(
            std::lround(amp * std::sin(2 * std::numbers::pi * f * i / kFs + 0.3)));
    return x;
}

// Frequency of a clean tone over x[a, b) from its interpolated rising zero crossings.
double tone_freq(const std::vector<int16_t>& x, int64_t a, int64_t b) {
    double first = -1, last = -1;
    int64_t count = 0;
    for (int64_t i = a; i + 1 < b; ++i) {
        const double y0 = x[size_t(i)], y1 = x[size_t(i + 1)];
        // The two comparisons differ so that a sample of exactly 0 counts once: in -5, 0, 5 the
        // pair (-5, 0) is a crossing and (0, 5) is not. They also keep y0 - y1 from being zero in
        // the division.
        if (y0 < 0 && y1 >= 0) {
            // Straight line between the two samples: y0 = -100 and y1 = 300 cross at i + 0.25.
            const double t = double(i) + y0 / (y0 - y1);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    // The crossings span count - 1 periods: 1001 of them spread over 11025 samples give 1000 Hz.
    // Fewer than two mark out no period, and the result is 0.
    return count > 1 ? double(count - 1) * kFs / (last - first) : 0.0;
}

double rms(const std::vector<int16_t>& x, int64_t a, int64_t b) {
    double s = 0;
    for (int64_t i = a; i < b; ++i) s += double(x[size_t(i)]) * x[size_t(i)];
    return std::sqrt(s / double(b - a));
}

TEST(Channel, NoiseHasTheAskedSnrIn3kHz) {
    const auto x = tone(1000, 5000, 200000, 20000); // silence does not count as signal
    const double ps = 5000.0 * 5000.0 / 2.0;
    // 40000 of the 240000 samples are silence, so a plain mean over the whole signal would give
    // 5/6 of ps and miss the 0.1 % tolerance.
    EXPECT_NEAR(ch::active_power(x), ps, ps * 1e-3);
    for (double snr : {20.0, 10.0, 3.0}) {
        ch::ChannelParams p;
        p.add_noise = true;
        p.snr_db = snr;
        p.seed = 12345;
        std::printf("seed %llu snr %.1f\n", static_cast<unsigned long long>(p.seed), snr);
        ch::ChannelReport rep;
        const auto y = ch::apply_channel(x, kFs, p, rep);
        ASSERT_EQ(y.size(), x.size());
        double s = 0;
        // With just the noise switched on, the difference is that noise plus rounding. At 3 dB
        // sigma is about 3393, so a sample must lie 8 sigma out before clipping could lower the
        // variance.
        for (size_t i = 0; i < x.size(); ++i) s += double(y[i] - x[i]) * (y[i] - x[i]);
        const double var = s / double(x.size());
        // The ratio is taken in 3 kHz while the noise fills 0 to 5512.5 Hz, hence a factor of
        // 1.8375. At 10 dB: 12.5e6 / 10 * 1.8375 = 2296875, a sigma of about 1515.5.
        const double want = ps / std::pow(10.0, snr / 10.0) * (kFs / 2) / 3000.0;
        EXPECT_NEAR(rep.noise_sigma * rep.noise_sigma, want, want * 1e-3);
        EXPECT_NEAR(var, want + 1.0 / 12.0, want * 0.01) << snr; // plus the rounding noise
    }
}

// A tone moves by the offset, with no image left at the mirrored frequency and no loss.
TEST(Channel, OffsetAndDriftMoveATone) {
    struct Case {
        double f, offset, drift;
    };
    const Case cases[] = {{1000, 60, 0},  {575, -150, 0}, {2185, 150, 0},
                          {1265, -40, 0}, {1000, 0, 3},   {800, 37, -3}};
    const int64_t n = 110250;
    for (const Case& c : cases) {
        const auto x = tone(c.f, 8000, n);
        ch::ChannelParams p;
        p.offset_hz = c.offset;
        p.drift_hz = c.drift;
        ch::ChannelReport rep;
        const auto y = ch::apply_channel(x, kFs, p, rep);
        ASSERT_EQ(y.size(), x.size());
        // one second at each end (away from the filter's edges) and the middle
        const int64_t seg = 11025, e = 1000;
        // The drift grows linearly over the signal, so a segment's mean frequency is the one at
        // its centre. For 1000 Hz with drift 3, t0 = 0.059 expects 1000.18 Hz and t1 = 0.941
        // expects 1002.82 Hz.
        const double t0 = (e + seg / 2.0) / double(n - 1), t1 = (n - e - seg / 2.0) / double(n - 1);
        EXPECT_NEAR(tone_freq(y, e, e + seg), c.f + c.offset + c.drift * t0, 0.02) << c.f;
        EXPECT_NEAR(tone_freq(y, n - e - seg, n - e), c.f + c.offset + c.drift * t1, 0.02) << c.f;
        EXPECT_NEAR(rms(y, e, n - e), 8000 / std::sqrt(2.0), 8000 * 0.002) << c.f;
    }
}

TEST(Channel, ClockRatioScalesFrequencyAndLength) {
    const int64_t n = 88200;
    for (double ratio : {0.995, 1.002, 1.005}) {
        for (double f : {575.0, 2185.0}) {
            const auto x = tone(f, 8000, n);
            ch::ChannelParams p;
            p.clock = ratio;
            ch::ChannelReport rep;
            const auto y = ch::apply_channel(x, kFs, p, rep);
            // Output sample k lies at input time k / ratio, and the last may not pass input sample
            // n - 1: for 0.995, floor(87758.005) + 1 = 87759.
            ASSERT_EQ(int64_t(y.size()), int64_t(std::floor(double(n - 1) * ratio)) + 1);
            const int64_t m = int64_t(y.size());
            // A longer output means a slower tone: 2185 Hz at ratio 1.005 becomes 2174.13 Hz.
            EXPECT_NEAR(tone_freq(y, 1000, m - 1000), f / ratio, 0.005) << ratio << " " << f;
            EXPECT_NEAR(rms(y, 1000, m - 1000), 8000 / std::sqrt(2.0), 8000 * 0.002);
        }
    }
}

TEST(Channel, SameSeedSameOutput) {
    const auto x = tone(1495, 3000, 30000, 100);
    ch::ChannelParams p;
    p.add_noise = true;
    p.snr_db = 12;
    p.offset_hz = 37;
    p.clock = 1.002;
    ch::ChannelReport r;
    p.seed = 1;
    // Both calls get the same parameters, so random state carried over from the first would make a
    // and b differ.
    const auto a = ch::apply_channel(x, kFs, p, r), b = ch::apply_channel(x, kFs, p, r);
    p.seed = 2;
    const auto c = ch::apply_channel(x, kFs, p, r);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// Gain is applied last; clipped samples are counted exactly.
TEST(Channel, GainAndClipping) {
    // At +6 dB the peak becomes about 39905 and clips; at -30 dB it is about 632 and does not.
    const auto x = tone(1000, 20000, 5000);
    for (double gain : {-30.0, 6.0}) {
        ch::ChannelParams p;
        p.gain_db = gain;
        ch::ChannelReport rep;
        const auto y = ch::apply_channel(x, kFs, p, rep);
        const double g = std::pow(10.0, gain / 20.0);
        int64_t clipped = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            // Rounding comes before the limit, so 32767.3 becomes 32767 and is not counted as
            // clipped.
            const double v = std::nearbyint(x[i] * g);
            const double want = std::clamp(v, -32768.0, 32767.0);
            clipped += v != want;
            ASSERT_EQ(y[i], want) << i;
        }
        EXPECT_EQ(rep.clipped, clipped);
        // Makes sure the loud case really clips, as two equal counts of 0 would pass the check
        // above.
        if (gain > 0) {
            EXPECT_GT(clipped, 0);
        }
    }
}

#ifdef TOLVANE_CH_BIN
TEST(ChannelProgram, ReportsClippingAndRefusesBadInput) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tolvane::write_wav(dir.file("in.wav"), tone(1000, 20000, 5000)));
    const auto r = tvtest::run_program(
        {TOLVANE_CH_BIN, "--gain", "6", "--snr", "20", "--seed", "3", "in.wav", "out.wav"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("samples clipped"), std::string::npos) << r.err;
    // The leading "; " matters: without it a count such as 120 would match too.
    EXPECT_EQ(r.err.find("; 0 samples clipped"), std::string::npos) << r.err;
    std::vector<int16_t> y;
    uint32_t rate = 0;
    std::string err;
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("out.wav"), y, rate, err));
    EXPECT_EQ(rate, 11025u);
    EXPECT_EQ(y.size(), 5000u);

    ASSERT_TRUE(tvtest::write_file(dir.file("junk.wav"), "not a wav file at all"));
    // Each entry has one thing wrong. in.wav exists from the run above, so an entry that names it
    // is not refused for a missing input.
    const std::vector<std::vector<std::string>> bad = {{"--snr", "x", "in.wav", "o.wav"},
                                                       {"--clock", "0", "in.wav", "o.wav"},
                                                       {"--seed", "-1", "in.wav", "o.wav"},
                                                       {"junk.wav", "o.wav"},
                                                       {"missing.wav", "o.wav"},
                                                       {"in.wav"},
                                                       {"in.wav", "nodir/o.wav"},
                                                       {"--frobnicate", "in.wav", "o.wav"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv = {TOLVANE_CH_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto b = tvtest::run_program(argv, dir.path());
        EXPECT_NE(b.exit_code, 0) << args[0];
        EXPECT_FALSE(b.err.empty()) << args[0];
        // A refused run may not leave an output behind, not even an empty one. The entries share
        // the directory, so a file left by one would fail the later ones too.
        EXPECT_FALSE(tvtest::file_exists(dir.file("o.wav"))) << args[0];
    }
}
#endif

} // namespace
