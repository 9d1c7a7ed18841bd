// Two-path fading with Rayleigh taps of Gaussian Doppler spectrum.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "channel/channel.h"
#include "channel/random.h"

namespace tolvane::ch {
namespace {

// The tap is generated at kTapRatePerSigma times the Doppler standard deviation and linearly
// interpolated to the audio rate; at that rate its correlation from one tap sample to the next is
// 0.9988, so the interpolation loses about 0.1 % of its power (restored by the normalisation).
constexpr double kTapRatePerSigma = 128.0;
// Gaussian filter half-length in tap samples: the taps fall below 1e-12 of the centre beyond it.
constexpr int kTapHalf = 108;

uint64_t splitmix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

std::optional<FadingProfile> named_fading(const char* name) {
    if (std::strcmp(name, "good") == 0) return FadingProfile{0.5, 0.1};
    if (std::strcmp(name, "moderate") == 0) return FadingProfile{1.0, 0.5};
    if (std::strcmp(name, "poor") == 0) return FadingProfile{2.0, 1.0};
    return std::nullopt;
}

uint64_t stream_seed(uint64_t seed, uint64_t stream) {
    return splitmix64(splitmix64(seed) ^ splitmix64(~stream));
}

std::vector<std::complex<double>> fading_tap(int64_t n, double fs, double spread_hz,
                                             uint64_t seed) {
    if (n <= 0) return {};
    const double sigma = spread_hz / 2.0;
    const double fr = kTapRatePerSigma * sigma;
    // A filter of impulse response exp(-4 pi^2 sigma^2 t^2) has the power response
    // exp(-f^2 / (2 sigma^2)); at fr = 128 sigma its taps are exp(-pi^2 k^2 / 4096).
    std::vector<double> h(2 * kTapHalf + 1);
    double e = 0.0;
    for (int k = -kTapHalf; k <= kTapHalf; ++k) {
        const double v = std::exp(-4.0 * std::numbers::pi * std::numbers::pi * double(k) *
                                  double(k) / (kTapRatePerSigma * kTapRatePerSigma));
        h[size_t(k + kTapHalf)] = v;
        e += v * v;
    }
    for (double& v : h) v /= std::sqrt(e); // unit power gain
    const double step = fr / fs;           // tap samples per audio sample
    const int64_t m = int64_t(std::floor(double(n - 1) * step)) + 2;
    // White complex noise of unit power, kTapHalf samples of run-in on either side.
    std::vector<std::complex<double>> w(size_t(m + 2 * kTapHalf));
    Random rng(seed);
    for (auto& v : w) {
        double a = 0.0, b = 0.0;
        rng.gauss2(a, b);
        v = {a * std::numbers::sqrt2 / 2.0, b * std::numbers::sqrt2 / 2.0};
    }
    std::vector<std::complex<double>> g(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) {
        std::complex<double> acc = 0.0;
        for (int k = 0; k <= 2 * kTapHalf; ++k) acc += h[size_t(k)] * w[size_t(i + k)];
        g[size_t(i)] = acc;
    }
    std::vector<std::complex<double>> tap(static_cast<size_t>(n));
    double power = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double u = double(i) * step;
        const int64_t j = std::min(int64_t(u), m - 2);
        const double f = u - double(j);
        tap[size_t(i)] = g[size_t(j)] + f * (g[size_t(j) + 1] - g[size_t(j)]);
        power += std::norm(tap[size_t(i)]);
    }
    power /= double(n);
    if (power > 0.0)
        for (auto& v : tap) v /= std::sqrt(power);
    return tap;
}

void apply_fading(std::vector<double>& x, double fs, const FadingProfile& f, uint64_t seed) {
    const int64_t n = int64_t(x.size());
    if (n == 0) return;
    const std::vector<double> q = hilbert_quadrature(x);
    const double d = f.delay_ms * fs / 1000.0;
    const std::vector<double> xd = fractional_delay(x, d), qd = fractional_delay(q, d);
    const auto g1 = fading_tap(n, fs, f.spread_hz, stream_seed(seed, kFadingStream1));
    const auto g2 = fading_tap(n, fs, f.spread_hz, stream_seed(seed, kFadingStream2));
    const double a = std::numbers::sqrt2 / 2.0; // each path of mean power 1/2
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = size_t(i);
        x[k] = a * (g1[k].real() * x[k] - g1[k].imag() * q[k] + g2[k].real() * xd[k] -
                    g2[k].imag() * qd[k]);
    }
}

} // namespace tolvane::ch
