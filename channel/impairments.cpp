// Audio-path impairments: band-pass, level swing, mains hum, clicks, dropouts.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "channel/channel.h"
#include "channel/random.h"

namespace tolvane::ch {
namespace {

constexpr double kPi = std::numbers::pi;

std::complex<double> section_response(const Biquad& s, std::complex<double> zi) {
    // zi = 1 / z
    return (s.b0 + zi * (s.b1 + zi * s.b2)) / (1.0 + zi * (s.a1 + zi * s.a2));
}

} // namespace

std::array<Biquad, 2> design_bandpass(double fs, double lo_hz, double hi_hz) {
    using C = std::complex<double>;
    // Prewarped analogue edges, centre and bandwidth.
    const double wl = 2.0 * fs * std::tan(kPi * lo_hz / fs);
    const double wh = 2.0 * fs * std::tan(kPi * hi_hz / fs);
    const double w0sq = wl * wh, bw = wh - wl;
    // The prototype pole (-1 + j) / sqrt 2 gives the band-pass poles s, roots of
    // s^2 - p bw s + w0^2 = 0: one above the real axis, one below (their product is real and
    // positive); the other prototype pole gives their conjugates.
    const C p = C(-1.0, 1.0) / std::numbers::sqrt2;
    const C root = std::sqrt(p * p * bw * bw - 4.0 * w0sq);
    C s1 = (p * bw + root) / 2.0, s2 = (p * bw - root) / 2.0;
    if (s1.imag() < 0.0) std::swap(s1, s2);
    const C poles[2] = {s1, std::conj(s2)};
    // The digital centre: where the prewarped frequency is w0.
    const double wc = 2.0 * std::atan(std::sqrt(w0sq) / (2.0 * fs));
    const C zc = std::polar(1.0, -wc);
    std::array<Biquad, 2> out;
    for (int i = 0; i < 2; ++i) {
        const C z = (2.0 * fs + poles[i]) / (2.0 * fs - poles[i]);
        Biquad b;
        b.b0 = 1.0;
        b.b1 = 0.0;
        b.b2 = -1.0; // zeros at z = 1 and z = -1 (s = 0 and s = infinity)
        b.a1 = -2.0 * z.real();
        b.a2 = std::norm(z);
        const double k = 1.0 / std::abs(section_response(b, zc));
        b.b0 = k;
        b.b2 = -k;
        out[size_t(i)] = b;
    }
    return out;
}

void bandpass(std::vector<double>& x, double fs, double lo_hz, double hi_hz) {
    for (const Biquad& s : design_bandpass(fs, lo_hz, hi_hz)) {
        double z1 = 0.0, z2 = 0.0; // transposed direct form II
        for (double& v : x) {
            const double y = s.b0 * v + z1;
            z1 = s.b1 * v - s.a1 * y + z2;
            z2 = s.b2 * v - s.a2 * y;
            v = y;
        }
    }
}

void apply_swing(std::vector<double>& x, double fs, double db, double hz) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= std::pow(10.0, db * std::sin(2.0 * kPi * hz * double(i) / fs) / 20.0);
}

void add_hum(std::vector<double>& x, double fs, double power) {
    double sum = 0.0; // power of amplitudes 1/k
    for (int k = 1; k <= kHumHarmonics; ++k) sum += 0.5 / (double(k) * k);
    const double c = std::sqrt(power / sum);
    for (size_t i = 0; i < x.size(); ++i) {
        double h = 0.0;
        for (int k = 1; k <= kHumHarmonics; ++k)
            h += c / k * std::sin(2.0 * kPi * kHumHz * k * double(i) / fs);
        x[i] += h;
    }
}

Clicks click_times(int64_t n, double fs, double rate, uint64_t seed) {
    Clicks c;
    c.length = std::max<int64_t>(1, std::llround(fs / 1000.0));
    Random rng(seed);
    double t = 0.0;
    for (;;) {
        t += -std::log(rng.uniform()) / rate;
        const double s = std::floor(t * fs);
        if (s >= double(n)) break;
        c.start.push_back(int64_t(s));
        c.sign.push_back(rng.bit() ? -1 : 1);
    }
    return c;
}

int64_t add_clicks(std::vector<double>& x, double fs, double rate, uint64_t seed) {
    const int64_t n = int64_t(x.size());
    const Clicks c = click_times(n, fs, rate, stream_seed(seed, kClickStream));
    for (size_t i = 0; i < c.start.size(); ++i) {
        const int64_t end = std::min(n, c.start[i] + c.length);
        for (int64_t j = c.start[i]; j < end; ++j) x[size_t(j)] = c.sign[i] * kClickLevel;
    }
    return int64_t(c.start.size());
}

int64_t apply_dropouts(std::vector<double>& x, double fs, const std::vector<Dropout>& spans) {
    const int64_t n = int64_t(x.size());
    std::vector<std::pair<int64_t, int64_t>> r; // [a, b) inside x
    for (const Dropout& d : spans) {
        const int64_t a0 = int64_t(std::llround(d.start_s * fs));
        const int64_t a = std::max<int64_t>(0, a0);
        const int64_t b = std::min<int64_t>(n, a0 + std::llround(d.ms * fs / 1000.0));
        if (a < b) r.emplace_back(a, b);
    }
    std::sort(r.begin(), r.end());
    int64_t zeroed = 0, done = 0; // samples before `done` are counted
    for (const auto& [a, b] : r) {
        std::fill(x.begin() + std::max(a, done), x.begin() + std::max(b, done), 0.0);
        zeroed += std::max<int64_t>(0, b - std::max(a, done));
        done = std::max(done, b);
    }
    return zeroed;
}

} // namespace tolvane::ch
