/*
 * Passes a 16-bit recording through simulated channel effects in double precision and returns to
 * 16 bits only at the end. apply_channel drives the run: it works on one buffer, stage after
 * stage, and fills the report as it goes. The resampler, the quadrature filter and the fractional
 * delay share one technique, a finite windowed kernel that takes samples outside the recording as
 * zero. Random numbers come from the seed alone and no state outlives a call, so a repeated call
 * with the same arguments gives the same samples.
 */
#include "channel/channel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tolvane::ch {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kSincHalf = 32;     // interpolation kernel reaches +-32 input samples
constexpr int kSincSteps = 512;   // kernel table points per input sample
constexpr int kHilbertHalf = 127; // Hilbert transformer spans +-127 samples
constexpr double kNoiseBand = 3000.0;

// Sums the power series of the modified Bessel function I0, whose k-th term is ((x/2)^k / k!)^2.
// Each term is the one before times (x / 2k)^2, so no factorial is formed: for x = 2 the terms run
// 1, 1, 0.25. The loop stops once a term is too small to change the sum.
double kaiser_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// Kaiser-windowed sinc with cut-off `cut` (fraction of the input Nyquist), tabulated at
// kSincSteps points per sample over -kSincHalf .. kSincHalf.
std::vector<double> sinc_table(double cut) {
    constexpr double beta = 9.0;
    const int n = 2 * kSincHalf * kSincSteps + 1;
    // One zero entry more than the kernel has points: rounding can put resample's table index on
    // the last point, and it still reads the entry after that.
    std::vector<double> t(size_t(n) + 1, 0.0);
    const double i0b = kaiser_i0(beta);
    for (int i = 0; i < n; ++i) {
        const double u = double(i - kSincHalf * kSincSteps) / kSincSteps;
        const double r = u / kSincHalf;
        const double w = kaiser_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        const double s = u == 0.0 ? 1.0 : std::sin(kPi * cut * u) / (kPi * cut * u);
        t[size_t(i)] = cut * s * w;
    }
    return t;
}

} // namespace

std::vector<double> resample(const std::vector<double>& x, double ratio) {
    const int64_t n = int64_t(x.size());
    if (n == 0 || ratio <= 0.0) return {};
    // Below the original rate the kernel also removes what would alias.
    const std::vector<double> tab = sinc_table(0.95 * std::min(1.0, ratio));
    // The last output position, (m_out - 1) / ratio, must not pass input sample n - 1. With n = 5
    // and ratio 1.5 this gives floor(6) + 1 = 7 samples, the last one read at position 4.
    const int64_t m_out = int64_t(std::floor(double(n - 1) * ratio)) + 1;
    std::vector<double> y(static_cast<size_t>(m_out));
    for (int64_t m = 0; m < m_out; ++m) {
        const double pos = double(m) / ratio;
        const int64_t i0 = int64_t(std::floor(pos));
        const double frac = pos - double(i0);
        double acc = 0.0;
        for (int j = -kSincHalf + 1; j <= kSincHalf; ++j) {
            const int64_t i = i0 + j;
            if (i < 0 || i >= n) continue;
            // kernel at u = pos - i = frac - j, linearly interpolated in the table
            const double tpos = (frac - j + kSincHalf) * kSincSteps;
            const int64_t ti = int64_t(tpos);
            const double tf = tpos - double(ti);
            const double h = tab[size_t(ti)] + tf * (tab[size_t(ti) + 1] - tab[size_t(ti)]);
            acc += h * x[size_t(i)];
        }
        y[size_t(m)] = acc;
    }
    return y;
}

// The taps are antisymmetric and zero at even k, so one half is stored and applied to the
// difference of the samples k before and k after i. A cosine comes out as a sine.
std::vector<double> hilbert_quadrature(const std::vector<double>& x) {
    const int64_t n = int64_t(x.size());
    // Blackman-windowed Hilbert transformer: 2/(pi k) at odd k.
    std::vector<double> h(kHilbertHalf + 1, 0.0);
    for (int k = 1; k <= kHilbertHalf; k += 2) {
        const double r = double(k) / (kHilbertHalf + 1);
        const double w = 0.42 + 0.5 * std::cos(kPi * r) + 0.08 * std::cos(2 * kPi * r);
        h[size_t(k)] = 2.0 / (kPi * k) * w;
    }
    std::vector<double> q(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int k = 1; k <= kHilbertHalf; k += 2) {
            const double a = i - k >= 0 ? x[size_t(i - k)] : 0.0;
            const double b = i + k < n ? x[size_t(i + k)] : 0.0;
            acc += h[size_t(k)] * (a - b);
        }
        q[size_t(i)] = acc;
    }
    return q;
}

void frequency_shift(std::vector<double>& x, double fs, double offset_hz, double drift_hz) {
    const int64_t n = int64_t(x.size());
    if (n == 0 || (offset_hz == 0.0 && drift_hz == 0.0)) return;
    // Must be taken before the loop, which overwrites x in place.
    const std::vector<double> q = hilbert_quadrature(x);
    const double span = n > 1 ? double(n - 1) : 1.0;
    for (int64_t i = 0; i < n; ++i) {
        const double di = double(i);
        // The phase is the integral of the shift, hence the half in the drift term: its slope at
        // sample i is offset_hz + drift_hz * i / span. An offset of 100 Hz with a drift of 10 Hz
        // ends at 110 Hz.
        const double theta = 2.0 * kPi / fs * (offset_hz * di + drift_hz * di * di / (2.0 * span));
        x[size_t(i)] = x[size_t(i)] * std::cos(theta) - q[size_t(i)] * std::sin(theta);
    }
}

std::vector<double> fractional_delay(const std::vector<double>& x, double d) {
    const int64_t n = int64_t(x.size());
    const int64_t di = int64_t(std::floor(d));
    const double frac = d - double(di);
    std::vector<double> y(static_cast<size_t>(n), 0.0);
    // A whole-sample delay is an exact copy and must branch off here, since the sinc below would
    // divide 0 by 0 at u = 0. With a fraction strictly between 0 and 1, u is never 0. A delay of n
    // samples or more leaves y all zero.
    if (frac == 0.0) {
        for (int64_t i = di; i < n; ++i) y[size_t(i)] = x[size_t(i - di)];
        return y;
    }
    // y[i] = x(i - d) = sum over j of x[i - di - j] * sinc(j - frac), Kaiser-windowed.
    constexpr double beta = 9.0;
    const double i0b = kaiser_i0(beta);
    std::vector<double> h(2 * kSincHalf);
    for (int j = -kSincHalf + 1; j <= kSincHalf; ++j) {
        const double u = double(j) - frac;
        const double r = u / kSincHalf;
        const double w = kaiser_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        h[size_t(j + kSincHalf - 1)] = std::sin(kPi * u) / (kPi * u) * w;
    }
    for (int64_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int j = -kSincHalf + 1; j <= kSincHalf; ++j) {
            const int64_t k = i - di - j;
            if (k < 0 || k >= n) continue;
            acc += h[size_t(j + kSincHalf - 1)] * x[size_t(k)];
        }
        y[size_t(i)] = acc;
    }
    return y;
}

double active_power(const std::vector<int16_t>& x) {
    int64_t a = 0, b = int64_t(x.size()) - 1;
    while (a <= b && x[size_t(a)] == 0) ++a;
    while (b >= a && x[size_t(b)] == 0) --b;
    // An empty or all-zero input ends with a > b and returns before the division. Zeros inside the
    // span do count: {0, 3, 0, 4, 0} gives 25 / 3.
    if (a > b) return 0.0;
    double s = 0.0;
    for (int64_t i = a; i <= b; ++i) s += double(x[size_t(i)]) * x[size_t(i)];
    return s / double(b - a + 1);
}

double noise_sigma_for(double ps, double snr_db, double fs) {
    // White noise spreads over fs / 2, so its total variance is the 3 kHz share scaled up. For ps
    // = 1e6, 10 dB and fs = 12000 it is 1e5 * 6000 / 3000 = 2e5, a sigma of about 447.
    const double var = ps / std::pow(10.0, snr_db / 10.0) * (fs / 2.0) / kNoiseBand;
    return std::sqrt(var);
}

void add_white_noise(std::vector<double>& x, double sigma, uint64_t seed) {
    std::mt19937_64 g(seed);
    // Box-Muller from 53-bit uniforms: the same numbers on every platform.
    auto uni = [&g] { return (double(g() >> 11) + 0.5) * (1.0 / 9007199254740992.0); };
    // Each pair of uniforms yields two samples; with an odd length the last sine is dropped. The
    // added 0.5 keeps a uniform above 0, so the logarithm stays finite.
    for (size_t i = 0; i < x.size(); i += 2) {
        const double r = std::sqrt(-2.0 * std::log(uni()));
        const double t = 2.0 * kPi * uni();
        x[i] += sigma * r * std::cos(t);
        if (i + 1 < x.size()) x[i + 1] += sigma * r * std::sin(t);
    }
}

std::vector<int16_t> apply_channel(const std::vector<int16_t>& in, double fs,
                                   const ChannelParams& p, ChannelReport& rep) {
    std::vector<double> x(in.begin(), in.end());
    // Skipped at exactly 1, because the resampler's kernel cuts off at 0.95 of Nyquist and would
    // alter the samples.
    if (p.clock != 1.0) x = resample(x, p.clock);
    if (p.fading) apply_fading(x, fs, *p.fading, p.seed);
    frequency_shift(x, fs, p.offset_hz, p.drift_hz);
    if (p.bandpass) bandpass(x, fs, p.bandpass_lo_hz, p.bandpass_hi_hz);
    if (p.swing) apply_swing(x, fs, p.swing_db, p.swing_hz);
    rep.signal_power = active_power(in);
    rep.noise_sigma = 0.0;
    if (p.add_noise) {
        rep.noise_sigma = noise_sigma_for(rep.signal_power, p.snr_db, fs);
        add_white_noise(x, rep.noise_sigma, p.seed);
    }
    if (p.add_hum) add_hum(x, fs, rep.signal_power * std::pow(10.0, p.hum_db / 10.0));
    const double g = std::pow(10.0, p.gain_db / 20.0);
    for (double& v : x) v *= g;
    rep.clicks = p.click_rate > 0.0 ? add_clicks(x, fs, p.click_rate, p.seed) : 0;
    rep.dropped = apply_dropouts(x, fs, p.dropouts);
    std::vector<int16_t> out(x.size(), 0);
    rep.clipped = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Rounding precedes the range test: 32767.4 becomes 32767 and is not counted, 32767.6
        // becomes 32768 and is. The clamp must precede the cast, as converting an out-of-range
        // double to int16_t is undefined.
        double v = std::nearbyint(x[i]);
        if (v > 32767.0 || v < -32768.0) {
            v = std::clamp(v, -32768.0, 32767.0);
            ++rep.clipped;
        }
        out[i] = static_cast<int16_t>(v);
    }
    return out;
}

} // namespace tolvane::ch
