// Channel simulator impairments: fading, band-pass, swing, hum, clicks, dropouts, their order,
// determinism, option parsing and the program's handling of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "channel/channel.h"
#include "channel/options.h"
#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace ch = tolvane::ch;

namespace {

// Drives the channel simulator with synthetic cosines or silence and compares the result with
// closed-form physics or with a prediction rebuilt from the same random streams. Most tests build
// doubles, round them to 16-bit samples, fill a parameter struct, run the whole channel and
// measure tones by least squares. Impairments are isolated by differencing two runs that share a
// seed, which works only while each run is reproducible. Fading taps, the band-pass and click
// times are also called directly, where rounding to PCM would blur the measurement. The last test
// runs the built program on files in a temporary directory.
constexpr double kPi = std::numbers::pi;

// The phase is the one at sample 0, so a slice of the result keeps the time reference that
// fit_tone uses for absolute sample indices.
std::vector<double> cosine(double f, double amp, double fs, int64_t n, double phase = 0.0) {
    std::vector<double> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[size_t(i)] = amp * std::cos(2 * kPi * f * i / fs + phase);
    return x;
}

// Rounds to nearest, halves away from zero, and does not saturate: the caller must keep the values
// within the int16 range, as the amplitudes of at most 8000 here do.
std::vector<int16_t> to_pcm(const std::vector<double>& x) {
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<int16_t>(std::lround(x[i]));
    return y;
}

// Least-squares fit x[a, b) ~ c cos(2 pi f n / fs) + s sin(2 pi f n / fs): returns c + j s.
template <class T>
std::complex<double> fit_tone(const std::vector<T>& x, int64_t a, int64_t b, double f, double fs) {
    // Accumulates the 2 by 2 normal equations. The cross term cs is kept because a window need not
    // hold whole periods, and then cosine and sine are not orthogonal over it.
    double cc = 0, cs = 0, ss = 0, yc = 0, ys = 0;
    for (int64_t i = a; i < b; ++i) {
        const double c = std::cos(2 * kPi * f * i / fs), s = std::sin(2 * kPi * f * i / fs);
        cc += c * c;
        cs += c * s;
        ss += s * s;
        yc += double(x[size_t(i)]) * c;
        ys += double(x[size_t(i)]) * s;
    }
    // The determinant vanishes when the sine column is zero, as at f = 0 or fs / 2, so f must lie
    // strictly between them. The magnitude of the result is the tone's amplitude; a cosine of
    // phase p gives c = A cos p, s = -A sin p.
    const double det = cc * ss - cs * cs;
    return {(yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det};
}

// Takes an amplitude ratio, hence the factor 20; power ratios in this file use 10 log10 directly.
double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// ---- fading ----

// The tap's envelope power is exponential (Rayleigh envelope) and its autocorrelation is that of a
// Gaussian Doppler spectrum of standard deviation spread / 2: exp(-(pi spread tau)^2 / 2).
TEST(Fading, TapIsRayleighWithGaussianDoppler) {
    uint64_t seed = 17;
    for (double spread : {0.1, 0.5, 1.0, 7.3}) {
        const double fs = 16 * spread; // the statistics depend on t * spread only
        // The spread cancels: 6000 / spread seconds at 16 * spread samples per second is about
        // 96000 samples in each case, so one set of tolerances fits all four spreads.
        const int64_t n = int64_t(6000 / spread * fs);
        const auto g = ch::fading_tap(n, fs, spread, seed++);
        ASSERT_EQ(int64_t(g.size()), n);
        double p = 0, below10 = 0, below1 = 0;
        std::complex<double> g2 = 0;
        for (const auto& v : g) {
            const double e = std::norm(v);
            p += e;
            // The comparison adds 0 or 1, so dividing by n later gives the fraction of time spent
            // in a fade.
            below10 += e < 0.1;
            below1 += e < 0.01;
            g2 += v * v;
        }
        // No finite random average comes this close to 1 by chance: the tap has to be scaled so
        // that each realisation has unit mean power.
        EXPECT_NEAR(p / double(n), 1.0, 1e-12) << spread;
        // For an exponential power of mean 1, P(e < x) = 1 - exp(-x): 0.0952 at x = 0.1 and
        // 0.00995 at x = 0.01.
        EXPECT_NEAR(below10 / double(n), 1 - std::exp(-0.1), 0.008) << spread;
        EXPECT_NEAR(below1 / double(n), 1 - std::exp(-0.01), 0.002) << spread;
        // A tap with only a real part would give 1 here, so this demands real and imaginary parts
        // of equal power and without correlation.
        EXPECT_LT(std::abs(g2) / double(n), 0.05) << spread; // circular: E[g^2] = 0
        std::printf("spread %.1f Hz: P(|g|^2 < 0.1) %.4f, P(|g|^2 < 0.01) %.5f\n", spread,
                    below10 / double(n), below1 / double(n));
        for (double rho : {0.8, 0.5, 0.2}) {
            // Inverts the Gaussian autocorrelation to find the delay at which it falls to rho,
            // then rounds to a sample. With 16 samples per 1 / spread, rho = 0.8 gives 3.40, so
            // lag 3.
            const int64_t lag = std::llround(std::sqrt(-2 * std::log(rho)) / (kPi * spread) * fs);
            // Recomputed from the rounded lag, because rounding moves the target: lag 3 predicts
            // 0.841 rather than 0.8.
            const double want = std::exp(-std::pow(kPi * spread * double(lag) / fs, 2) / 2);
            std::complex<double> r = 0;
            // Only n - lag pairs exist, and the division below uses that count so that the
            // estimate is not biased low.
            for (int64_t i = 0; i + lag < n; ++i) r += g[size_t(i + lag)] * std::conj(g[size_t(i)]);
            r /= double(n - lag);
            EXPECT_NEAR(r.real(), want, 0.03) << spread << " lag " << lag;
            // A Doppler spectrum symmetric about zero has a real autocorrelation; an imaginary
            // part would mean a net frequency shift.
            EXPECT_NEAR(r.imag(), 0.0, 0.03) << spread << " lag " << lag;
            std::printf("  R(%.3f s) = %.4f (Gaussian Doppler %.4f)\n", double(lag) / fs, r.real(),
                        want);
        }
    }
}

TEST(Fading, NamedProfiles) {
    struct Case {
        const char* name;
        double delay_ms, spread_hz;
    };
    for (const Case& c :
         {Case{"good", 0.5, 0.1}, Case{"moderate", 1.0, 0.5}, Case{"poor", 2.0, 1.0}}) {
        const auto f = ch::named_fading(c.name);
        ASSERT_TRUE(f.has_value()) << c.name;
        EXPECT_EQ(f->delay_ms, c.delay_ms) << c.name;
        EXPECT_EQ(f->spread_hz, c.spread_hz) << c.name;
    }
    // Names match case-sensitively, and an empty name yields no profile instead of a default.
    EXPECT_FALSE(ch::named_fading("Good").has_value());
    EXPECT_FALSE(ch::named_fading("").has_value());
}

// A tone through the fading comes out as Re((g1 z(n) + g2 z(n - delay)) / sqrt 2) with z the
// tone's analytic signal and g1, g2 the taps of the two streams: this pins the delay (through the
// phase it gives each frequency), the path levels and the use of the analytic signal.
TEST(Fading, ToneSeesBothPathsWithTheDelay) {
    struct Case {
        double fs, f, delay_ms, spread;
    };
    // Most of these delays are not whole samples, for example 0.5 ms at 11025 Hz is 5.5125 samples
    // and 1.3 ms at 8000 Hz is 10.4. Rounding the delay would give a phase error that the
    // tolerance does not admit. The zero delay makes both paths see the same tone.
    const Case cases[] = {{11025, 1000, 0.5, 0.1},
                          {11025, 2300, 1.0, 0.5},
                          {11025, 700, 2.0, 1.0},
                          {8000, 1800, 1.3, 3.0},
                          {11025, 1500, 0.0, 2.0}};
    const double amp = 1000.0, phase = 0.4;
    for (const Case& c : cases) {
        const int64_t n = int64_t(2 * c.fs);
        auto y = cosine(c.f, amp, c.fs, n, phase);
        const uint64_t seed = 5;
        ch::apply_fading(y, c.fs, {c.delay_ms, c.spread}, seed);
        ASSERT_EQ(int64_t(y.size()), n);
        // Rebuilds the taps that apply_fading draws internally. This relies on the tap being a
        // pure function of length, rate, spread and seed, and on each path having its own stream
        // number.
        const auto g1 =
            ch::fading_tap(n, c.fs, c.spread, ch::stream_seed(seed, ch::kFadingStream1));
        const auto g2 =
            ch::fading_tap(n, c.fs, c.spread, ch::stream_seed(seed, ch::kFadingStream2));
        const double d = c.delay_ms * c.fs / 1000;
        double worst = 0.0;
        // Leaves out 300 samples at each end, where the tone starts and stops abruptly and its
        // analytic signal is not the pure rotating phasor assumed below.
        for (int64_t i = 300; i < n - 300; ++i) {
            const double w = 2 * kPi * c.f / c.fs;
            const auto z = std::polar(amp, w * double(i) + phase);
            // Delaying a phasor by d samples, d possibly fractional, is just a phase shift of w *
            // d, so the expected value needs no interpolation.
            const auto zd = std::polar(amp, w * (double(i) - d) + phase);
            const double want = ((g1[size_t(i)] * z + g2[size_t(i)] * zd) / std::sqrt(2.0)).real();
            worst = std::max(worst, std::fabs(y[size_t(i)] - want));
        }
        // The largest error over all compared samples must stay below 0.2 % of the amplitude, 2
        // units here.
        EXPECT_LT(worst, amp * 2e-3) << c.f << " Hz, delay " << c.delay_ms;
    }
}

// A constant tone through the whole channel: its envelope power is below x times its mean for a
// fraction 1 - exp(-x) of the time.
TEST(Fading, ToneEnvelopeIsRayleigh) {
    const double fs = 1000, f = fs / 8;   // a period of 8 samples
    const int64_t n = int64_t(1200 * fs); // some 10000 independent fades
    // An amplitude of 8000 leaves the envelope room to rise about fourfold before it reaches full
    // scale, so clipping hardly distorts the statistics.
    const auto x = to_pcm(cosine(f, 8000, fs, n));
    ch::ChannelParams p;
    p.fading = ch::FadingProfile{1.3, 5.0}; // the paths 58.5 degrees apart at the tone
    p.seed = 3;
    ch::ChannelReport rep;
    const auto y = ch::apply_channel(x, fs, p, rep);
    ASSERT_EQ(y.size(), x.size());
    std::vector<double> e;
    // Fits one whole 8-sample period at a time. Such a period lasts 8 ms, short against the fades
    // of a 5 Hz spread, so each fit sees a nearly constant envelope.
    for (int64_t i = 100; i + 8 < n - 100; i += 8)
        e.push_back(std::norm(fit_tone(y, i, i + 8, f, fs)));
    double mean = 0;
    for (double v : e) mean += v;
    mean /= double(e.size());
    EXPECT_NEAR(mean, 8000.0 * 8000.0, 8000.0 * 8000.0 * 0.03); // the mean power is kept
    // The deeper level is reached about ten times less often, so it gets a smaller absolute
    // tolerance.
    for (auto [frac, tol] : {std::pair{0.1, 0.007}, std::pair{0.01, 0.002}}) {
        const double level = frac * mean;
        const double below =
            double(std::count_if(e.begin(), e.end(), [level](double v) { return v < level; })) /
            double(e.size());
        std::printf("envelope power below %.2f of its mean: %.4f of the time (Rayleigh %.4f)\n",
                    frac, below, 1 - std::exp(-frac));
        EXPECT_NEAR(below, 1 - std::exp(-frac), tol) << frac;
    }
}

// ---- band-pass ----

// Measured tone gains match the Butterworth band-pass magnitude 1 / sqrt(1 + W^4), W the
// prewarped frequency moved to the low-pass prototype: 0 dB at the centre, -3 dB at the edges.
TEST(BandPass, ButterworthResponse) {
    struct Case {
        double fs, lo, hi;
    };
    const Case cases[] = {{11025, 300, 3000},
                          {11025, 500, 2500},
                          {11025, 1200, 1300},
                          {8000, 300, 3400},
                          {44100, 100, 8000}};
    for (const Case& c : cases) {
        // Band edges go through tan(pi f / fs), the frequency warping of the bilinear transform,
        // so that the digital filter's edges fall exactly on lo and hi.
        const double wl = std::tan(kPi * c.lo / c.fs), wh = std::tan(kPi * c.hi / c.fs);
        // The centre is the geometric mean of the warped edges, mapped back to hertz. For 300 to
        // 3000 Hz at 11025 Hz it is about 1067 Hz, not the plain geometric mean of 949 Hz.
        const double centre = c.fs / kPi * std::atan(std::sqrt(wl * wh));
        auto want_db = [&](double f) {
            const double w = std::tan(kPi * f / c.fs);
            // The low-pass to band-pass mapping: u is 0 at the centre, -1 at the lower edge and +1
            // at the upper one, so both edges lose 10 log10(2) = 3.01 dB.
            const double u = (w * w - wl * wh) / ((wh - wl) * w);
            return -10.0 * std::log10(1.0 + u * u * u * u);
        };
        struct Probe {
            double f, max_db; // the measured gain must also lie below max_db
        };
        // The limits in the second column are fixed numbers, so they still hold the filter to
        // account if the formula in want_db were wrong. The probe above the band is capped at 0.45
        // fs: with an upper edge of 3400 Hz at 8000 Hz, 1.5 times the edge would be 5100 Hz,
        // beyond half the rate.
        const Probe probes[] = {{centre, 0.01},
                                {c.lo, -3.0},
                                {c.hi, -3.0},
                                {c.lo / 4, -23.0},
                                {std::min(c.hi * 1.5, 0.45 * c.fs), -6.5},
                                {std::sqrt(c.lo * centre), 0.0},
                                {0.5 * (centre + c.hi), 0.0}};
        // The first second is discarded so that the filter's start-up transient, longest for the
        // 100 Hz wide band, has died away before the gain is measured.
        const int64_t n = int64_t(1.5 * c.fs), settle = int64_t(c.fs);
        for (const Probe& pr : probes) {
            auto x = cosine(pr.f, 1.0, c.fs, n);
            ch::bandpass(x, c.fs, c.lo, c.hi);
            const double g = db(std::abs(fit_tone(x, settle, n, pr.f, c.fs)));
            EXPECT_NEAR(g, want_db(pr.f), 0.01) << c.lo << "-" << c.hi << " at " << pr.f;
            EXPECT_LT(g, pr.max_db) << c.lo << "-" << c.hi << " at " << pr.f;
            // Exact comparison of doubles is sound here because the probe holds a copy of the same
            // value.
            if (pr.f == centre) {
                EXPECT_NEAR(g, 0.0, 0.01);
            }
            if (pr.f == c.lo || pr.f == c.hi) {
                EXPECT_NEAR(g, -3.0103, 0.01);
            }
        }
    }
}

// ---- swing, and the noise added after it ----

TEST(Swing, LevelSwingsAndTheNoiseDoesNot) {
    // At +10 dB the amplitude reaches 8000 * 3.162 = 25298, still below full scale, so the clean
    // run shows the swing without clipping.
    const double fs = 11025, f = 1000, amp = 8000;
    const int64_t n = int64_t(4 * fs);
    const auto x = to_pcm(cosine(f, amp, fs, n));
    for (double swing_db : {3.0, 10.0}) {
        ch::ChannelParams p;
        p.swing = true;
        p.swing_db = swing_db;
        p.swing_hz = 0.5; // maximum at 0.5 s, minimum at 1.5 s
        ch::ChannelReport rep;
        const auto clean = ch::apply_channel(x, fs, p, rep);
        for (double t : {0.5, 1.0, 1.5, 2.5, 3.2}) {
            const int64_t a = int64_t(t * fs) - 110, b = int64_t(t * fs) + 110; // 20 ms
            // The swing is a sine in decibels starting from zero: the times give +1, 0, -1, +1
            // and, at 3.2 s, sin(3.2 pi) = -0.588 times swing_db.
            const double want = swing_db * std::sin(2 * kPi * 0.5 * t);
            EXPECT_NEAR(db(std::abs(fit_tone(clean, a, b, f, fs)) / amp), want, 0.02)
                << swing_db << " dB at " << t << " s";
        }
        p.add_noise = true;
        p.snr_db = 10;
        // Only the noise settings differ from the clean run, and the seed is the same. The report
        // is overwritten, so rep.noise_sigma below belongs to this run.
        const auto noisy = ch::apply_channel(x, fs, p, rep);
        // the noise (all that differs) has one level at the swing's maximum and minimum
        auto noise_rms = [&](double t) {
            // 5000 samples give the RMS a relative standard deviation of about 1 / sqrt(10000) = 1
            // %, so the 4 % tolerance is four deviations.
            const int64_t a = int64_t(t * fs) - 2500, b = int64_t(t * fs) + 2500;
            double s = 0;
            for (int64_t i = a; i < b; ++i) {
                const double d = double(noisy[size_t(i)]) - clean[size_t(i)];
                s += d * d;
            }
            return std::sqrt(s / double(b - a));
        };
        EXPECT_NEAR(noise_rms(0.5) / rep.noise_sigma, 1.0, 0.04) << swing_db;
        EXPECT_NEAR(noise_rms(1.5) / rep.noise_sigma, 1.0, 0.04) << swing_db;
    }
}

// ---- hum ----

TEST(Hum, FiftyHertzAndHarmonicsAtTheAskedLevel) {
    struct Case {
        double fs, hum_db;
    };
    for (const Case& c : {Case{11025, -20}, Case{11025, -45}, Case{8000, 0}}) {
        // 0.5 s of silence, then a 1 kHz tone: the hum covers both
        const int64_t lead = int64_t(c.fs / 2), n = int64_t(3 * c.fs);
        auto xd = cosine(1000, 6000, c.fs, n);
        std::fill(xd.begin(), xd.begin() + lead, 0.0);
        const auto x = to_pcm(xd);
        ch::ChannelParams p;
        p.add_hum = true;
        p.hum_db = c.hum_db;
        ch::ChannelReport rep;
        const auto y = ch::apply_channel(x, c.fs, p, rep);
        std::vector<double> r(y.size());
        // Hum is the only impairment switched on, so output minus input is the hum plus rounding.
        for (size_t i = 0; i < y.size(); ++i) r[i] = double(y[i]) - x[i];
        const double power = rep.signal_power * std::pow(10.0, c.hum_db / 10);
        double norm = 0;
        // Harmonic k has amplitude A / k and so power A^2 * 0.5 / k^2. The sum over five harmonics
        // is about 0.732 A^2, and A follows as sqrt(power / norm).
        for (int k = 1; k <= 5; ++k) norm += 0.5 / (k * k);
        double total = 0;
        for (int k = 1; k <= 5; ++k) {
            const double want = std::sqrt(power / norm) / k;
            // Fitting the silent lead and the tone separately shows that the hum has the same
            // level and phase in both, independent of what the signal does.
            for (auto [a, b] : {std::pair<int64_t, int64_t>{0, lead}, {lead, n}}) {
                const auto h = fit_tone(r, a, b, 50.0 * k, c.fs);
                // The 1 % scales with the harmonic; the fixed 0.05 leaves room for PCM rounding
                // when the harmonic is weak.
                EXPECT_NEAR(h.imag(), want, 0.01 * want + 0.05) << c.hum_db << " k " << k; // sine
                EXPECT_NEAR(h.real(), 0.0, 0.01 * want + 0.05) << c.hum_db << " k " << k;
            }
            const auto h = fit_tone(r, lead, n, 50.0 * k, c.fs);
            total += std::norm(h) / 2;
            // Removes the fitted harmonic from the whole difference, so that after the loop only
            // what the five sines do not explain remains.
            for (int64_t i = 0; i < n; ++i)
                r[size_t(i)] -= h.real() * std::cos(2 * kPi * 50 * k * i / c.fs) +
                                h.imag() * std::sin(2 * kPi * 50 * k * i / c.fs);
        }
        EXPECT_NEAR(10 * std::log10(total / rep.signal_power), c.hum_db, 0.02);
        double rest = 0; // nothing but rounding is left
        for (double v : r) rest += v * v;
        // Rounding to integers alone leaves an RMS of about 1 / sqrt(12) = 0.29, so 0.6 has room
        // for it but not for a sixth harmonic of any size.
        EXPECT_LT(std::sqrt(rest / double(n)), 0.6) << c.hum_db;
    }
}

// ---- clicks ----

TEST(Clicks, PoissonArrivals) {
    const double fs = 11025, seconds = 2000;
    for (double rate : {0.5, 5.0, 50.0}) {
        const auto c = ch::click_times(int64_t(seconds * fs), fs, rate, 99);
        const double want = rate * seconds, count = double(c.start.size());
        // A Poisson count has variance equal to its mean: at 5 per second 10000 clicks are
        // expected, give or take 400 at four standard deviations.
        EXPECT_NEAR(count, want, 4 * std::sqrt(want)) << rate;
        // One millisecond at 11025 Hz is 11.025 samples, rounded to 11.
        EXPECT_EQ(c.length, 11);
        ASSERT_EQ(c.sign.size(), c.start.size());
        // exponential gaps: a fraction exp(-1) of them is longer than 1 / rate
        int64_t long_gaps = 0, plus = 0;
        for (size_t i = 0; i < c.start.size(); ++i) {
            if (i > 0) {
                // Equal starts are allowed, since two arrivals may fall on the same sample.
                ASSERT_GE(c.start[i], c.start[i - 1]);
                long_gaps += double(c.start[i] - c.start[i - 1]) > fs / rate;
            }
            ASSERT_TRUE(c.sign[i] == 1 || c.sign[i] == -1);
            plus += c.sign[i] > 0;
        }
        // This is 1 / sqrt(count). A fair sign has half that deviation, hence the factor 0.5 in
        // the second check; the gap check is looser than four deviations.
        const double sd = std::sqrt(count) / count;
        EXPECT_NEAR(double(long_gaps) / (count - 1), std::exp(-1.0), 4 * sd) << rate;
        EXPECT_NEAR(double(plus) / count, 0.5, 4 * 0.5 * sd) << rate;
        std::printf("rate %.1f/s: %zu clicks in %.0f s (expected %.0f)\n", rate, c.start.size(),
                    seconds, want);
    }
}

// On a silent input every click is a run of exactly round(fs / 1000) full-scale samples at the
// drawn places, and nothing else is touched, whatever the gain.
TEST(Clicks, FullScaleOneMillisecond) {
    for (double fs : {11025.0, 8000.0, 44100.0}) {
        const int64_t n = int64_t(60 * fs);
        const std::vector<int16_t> x(size_t(n), 0);
        ch::ChannelParams p;
        p.click_rate = 3;
        // The clicks must stay at full scale despite this -20 dB, which shows that they are added
        // after the gain.
        p.gain_db = -20;
        p.seed = 8;
        ch::ChannelReport rep;
        const auto y = ch::apply_channel(x, fs, p, rep);
        // Redraws the click positions from the click stream of the same seed, so the expected
        // output can be built sample by sample.
        const auto c =
            ch::click_times(n, fs, p.click_rate, ch::stream_seed(p.seed, ch::kClickStream));
        EXPECT_EQ(c.length, std::llround(fs / 1000));
        EXPECT_EQ(rep.clicks, int64_t(c.start.size()));
        EXPECT_GT(rep.clicks, 100);
        // Clicks overwrite instead of adding: where two overlap the later one wins, and one that
        // starts near the end is cut at n. A negative click is -32767, not -32768.
        std::vector<int16_t> want(size_t(n), 0);
        for (size_t i = 0; i < c.start.size(); ++i)
            for (int64_t j = c.start[i]; j < std::min(n, c.start[i] + c.length); ++j)
                want[size_t(j)] = static_cast<int16_t>(32767 * c.sign[i]);
        EXPECT_EQ(y, want);
        // A full-scale click does not count as a clipped sample.
        EXPECT_EQ(rep.clipped, 0);
        // runs of non-zero samples: exactly one click long where clicks do not overlap
        int64_t runs = 0, exact = 0;
        // A run ends at a change of value, not only at zero, so overlapping clicks of opposite
        // sign make separate short runs while those of equal sign merge into a longer one.
        for (int64_t i = 0; i < n;) {
            if (y[size_t(i)] == 0) {
                ++i;
                continue;
            }
            int64_t j = i;
            while (j < n && y[size_t(j)] == y[size_t(i)]) ++j;
            ++runs;
            exact += j - i == c.length;
            i = j;
        }
        // Allows three runs of another length, for overlaps and for a click cut at the end.
        EXPECT_GE(exact, runs - 3) << fs;
    }
}

// ---- dropouts ----

TEST(Dropout, ExactlyTheSpanIsSilent) {
    const double fs = 11025;
    const int64_t n = int64_t(5 * fs);
    const auto x = to_pcm(cosine(1000, 8000, fs, n));
    struct Case {
        std::vector<ch::Dropout> spans;
        std::vector<std::pair<int64_t, int64_t>> zero; // [a, b) expected
    };
    // Start and length are rounded to samples separately. For 0.1 s and 0.5 ms, 1102.5 becomes
    // 1103 and 5.5125 becomes 6, so the span ends at 1109; rounding the end time itself would give
    // 1108.
    const Case cases[] = {
        {{{1.0, 200}}, {{11025, 11025 + 2205}}},
        {{{0.0, 10}}, {{0, 110}}}, // 110.25 samples
        {{{0.1, 0.5}, {2.0, 1000}}, {{1103, 1109}, {22050, 33075}}},
        {{{2.0, 1000}, {2.5, 1000}}, {{22050, 38588}}}, // overlapping
        {{{4.9, 5000}}, {{54023, n}}},                  // runs past the end
        {{{6.0, 100}}, {}},                             // after the end
    };
    for (const Case& c : cases) {
        ch::ChannelParams p;
        p.add_noise = true;
        p.snr_db = 20;
        p.add_hum = true;
        p.hum_db = -20;
        p.click_rate = 20;
        ch::ChannelReport rep;
        // The reference has noise, hum and clicks but no dropouts. Outside the spans the second
        // run must equal it sample for sample, so a dropout may not disturb the random streams;
        // inside, zeros show that it comes after all three.
        const auto full = ch::apply_channel(x, fs, p, rep);
        p.dropouts = c.spans;
        const auto y = ch::apply_channel(x, fs, p, rep);
        ASSERT_EQ(y.size(), full.size());
        int64_t want_dropped = 0;
        for (int64_t i = 0; i < n; ++i) {
            bool inside = false;
            for (auto [a, b] : c.zero) inside = inside || (i >= a && i < b);
            // Counts each sample once even where two spans overlap, and rep.dropped has to follow
            // the same rule.
            want_dropped += inside;
            if (inside)
                ASSERT_EQ(y[size_t(i)], 0) << i;
            else
                ASSERT_EQ(y[size_t(i)], full[size_t(i)]) << i;
        }
        EXPECT_EQ(rep.dropped, want_dropped);
    }
}

// ---- order and determinism ----

// The band-pass comes before the noise: what the noise adds is white (uncorrelated from sample
// to sample; band-passed noise would be strongly correlated) and of the asked level.
TEST(Order, NoiseIsWhiteAfterTheBandPass) {
    const double fs = 11025;
    const int64_t n = int64_t(4 * fs);
    const auto x = to_pcm(cosine(1000, 8000, fs, n));
    ch::ChannelParams p;
    p.bandpass = true;
    p.bandpass_lo_hz = 800;
    p.bandpass_hi_hz = 1250;
    ch::ChannelReport rep;
    const auto clean = ch::apply_channel(x, fs, p, rep);
    p.add_noise = true;
    p.snr_db = 20;
    const auto noisy = ch::apply_channel(x, fs, p, rep);
    std::vector<double> d(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) d[size_t(i)] = double(noisy[size_t(i)]) - clean[size_t(i)];
    double r0 = 0;
    for (double v : d) r0 += v * v;
    EXPECT_NEAR(std::sqrt(r0 / double(n)) / rep.noise_sigma, 1.0, 0.02);
    for (int lag = 1; lag <= 4; ++lag) {
        double r = 0;
        for (int64_t i = 0; i + lag < n; ++i) r += d[size_t(i)] * d[size_t(i + lag)];
        // For 44100 independent samples the normalised correlation scatters by about 1 /
        // sqrt(44100) = 0.005, so 0.025 is roughly five deviations.
        EXPECT_NEAR(r / r0, 0.0, 0.025) << lag;
    }
    // and the signal itself was filtered: a tone at 400 Hz is strongly attenuated
    p.add_noise = false;
    const auto y = ch::apply_channel(to_pcm(cosine(400, 8000, fs, n)), fs, p, rep);
    EXPECT_LT(std::abs(fit_tone(y, int64_t(fs), n, 400, fs)), 8000 * 0.05);
}

// Hum and noise come before the gain and follow it; the dropout silences everything.
TEST(Order, GainScalesNoiseAndHum) {
    const double fs = 11025;
    const int64_t n = int64_t(3 * fs);
    const auto x = to_pcm(cosine(1000, 8000, fs, n));
    ch::ChannelParams p;
    p.add_hum = true;
    p.hum_db = -10;
    p.add_noise = true;
    p.snr_db = 15;
    ch::ChannelReport rep;
    const auto a = ch::apply_channel(x, fs, p, rep);
    p.gain_db = -12;
    const auto b = ch::apply_channel(x, fs, p, rep);
    const double g = std::pow(10.0, -12 / 20.0);
    // Both outputs are rounded: the error of up to 0.5 in a is scaled by g, about 0.251, and b
    // adds its own 0.5, which bounds the difference at about 0.63.
    for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(b[size_t(i)], a[size_t(i)] * g, 0.5 + g * 0.5);
}

// Enables all impairments together, then switches the random ones off in turn so that a dependence
// on the seed can be traced to a single one.
TEST(Determinism, SameSeedSameOutputWithEveryImpairment) {
    const double fs = 11025;
    const auto x = to_pcm(cosine(1495, 3000, fs, int64_t(3 * fs)));
    ch::ChannelParams p;
    p.clock = 1.001;
    p.fading = ch::named_fading("moderate");
    p.offset_hz = 12;
    p.bandpass = true;
    p.bandpass_lo_hz = 300;
    p.bandpass_hi_hz = 3000;
    p.swing = true;
    p.swing_db = 4;
    p.swing_hz = 0.3;
    p.add_noise = true;
    p.snr_db = 15;
    p.add_hum = true;
    p.hum_db = -30;
    p.click_rate = 4;
    p.dropouts = {{1.0, 50}};
    ch::ChannelReport r;
    p.seed = 1;
    const auto a = ch::apply_channel(x, fs, p, r), b = ch::apply_channel(x, fs, p, r);
    EXPECT_EQ(a, b);
    // a different seed changes the fading and the clicks, not only the noise
    p.seed = 2;
    const auto c = ch::apply_channel(x, fs, p, r);
    EXPECT_NE(a, c);
    // With noise and clicks off, fading is the only impairment left that draws random numbers, so
    // any difference between the two seeds comes from it.
    p.add_noise = false;
    p.click_rate = 0;
    const auto fade2 = ch::apply_channel(x, fs, p, r);
    p.seed = 1;
    const auto fade1 = ch::apply_channel(x, fs, p, r);
    EXPECT_NE(fade1, fade2);
    // Now the clicks are the only random part. The seed is still 1 from the line before fade1.
    p.fading.reset();
    p.click_rate = 4;
    const auto clicks1 = ch::apply_channel(x, fs, p, r);
    p.seed = 2;
    EXPECT_NE(ch::apply_channel(x, fs, p, r), clicks1);
}

// ---- option values ----

TEST(Options, FadingAndPairs) {
    struct Case {
        const char* text;
        bool ok;
        double delay_ms, spread_hz;
    };
    // Parsing covers names and the delay:spread syntax, not the range: a delay of -1 is accepted
    // here. Missing fields, extra fields, trailing text and nan are refused.
    const Case cases[] = {{"good", true, 0.5, 0.1}, {"moderate", true, 1.0, 0.5},
                          {"poor", true, 2.0, 1.0}, {"1.5:0.25", true, 1.5, 0.25},
                          {"0:3", true, 0.0, 3.0},  {"-1:2", true, -1.0, 2.0},
                          {"", false, 0, 0},        {"bad", false, 0, 0},
                          {"Poor", false, 0, 0},    {"1.5", false, 0, 0},
                          {"1.5:", false, 0, 0},    {":2", false, 0, 0},
                          {"1:2:3", false, 0, 0},   {"1:x", false, 0, 0},
                          {"1;2", false, 0, 0},     {"nan:1", false, 0, 0}};
    for (const Case& c : cases) {
        ch::FadingProfile f;
        EXPECT_EQ(ch::parse_fading(c.text, f), c.ok) << c.text;
        // The profile is compared only after success; its contents after a refusal are left open.
        if (c.ok) {
            EXPECT_EQ(f.delay_ms, c.delay_ms) << c.text;
            EXPECT_EQ(f.spread_hz, c.spread_hz) << c.text;
        }
    }
}

#ifdef TOLVANE_CH_BIN
TEST(ChannelProgram, NewImpairmentOptions) {
    tvtest::TempDir dir;
    const auto x = to_pcm(cosine(1000, 8000, 11025, 44100));
    ASSERT_TRUE(tolvane::write_wav(dir.file("in.wav"), x));
    // The program runs inside the temporary directory, so the bare file names resolve there.
    const auto r =
        tvtest::run_program({TOLVANE_CH_BIN, "--fading", "poor", "--bandpass", "300:3000",
                             "--swing", "3:0.5", "--snr", "20", "--hum", "-30", "--clicks", "5",
                             "--dropout", "1:100", "--dropout", "2.5:10", "in.wav", "out.wav"},
                            dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(" clicks; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; 1213 samples dropped; "), std::string::npos) << r.err; // 1103 + 110
    std::vector<int16_t> y;
    uint32_t rate = 0;
    std::string err;
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("out.wav"), y, rate, err));
    // No clock option is given, so the length must not change.
    EXPECT_EQ(y.size(), x.size());
    for (int64_t i = 11025; i < 11025 + 1103; ++i) ASSERT_EQ(y[size_t(i)], 0) << i;

    const auto help = tvtest::run_program({TOLVANE_CH_BIN, "--help"}, dir.path());
    for (const char* opt : {"--fading", "--bandpass", "--swing", "--hum", "--clicks", "--dropout"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;

    // Covers unknown names, values out of range, missing parts and malformed numbers. The lone
    // --fading takes in.wav as its value, and 6000 Hz lies above half of the 11025 Hz rate, 5512.5
    // Hz.
    const std::vector<std::vector<std::string>> bad = {{"--fading", "awful"},
                                                       {"--fading", "30:1"},
                                                       {"--fading", "1:0"},
                                                       {"--fading"},
                                                       {"--bandpass", "3000:300"},
                                                       {"--bandpass", "0:300"},
                                                       {"--bandpass", "300:6000"},
                                                       {"--bandpass", "300"},
                                                       {"--swing", "6"},
                                                       {"--swing", "0:1"},
                                                       {"--swing", "6:0"},
                                                       {"--hum", "x"},
                                                       {"--hum", "30"},
                                                       {"--clicks", "0"},
                                                       {"--clicks", "-3"},
                                                       {"--dropout", "-1:5"},
                                                       {"--dropout", "1:0"},
                                                       {"--dropout", "1:x"}};
    for (const auto& args : bad) {
        std::vector<std::string> argv = {TOLVANE_CH_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // The input file exists and is readable, so the options are what makes each of these runs
        // fail.
        argv.push_back("in.wav");
        argv.push_back("o.wav");
        const auto b = tvtest::run_program(argv, dir.path());
        EXPECT_EQ(b.exit_code, 1) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(b.err.empty()) << args[0];
        // The output name differs from the out.wav written by the good run, so its absence shows
        // that refused options leave no file behind.
        EXPECT_FALSE(tvtest::file_exists(dir.file("o.wav"))) << args[0];
    }
}
#endif

} // namespace
