/*
 * Builds test signals in double precision: bursts of twelve cosines are added into a zeroed
 * buffer, noise can go on top, and quantise turns the sum into 16-bit samples for the WAV writer.
 * Rounding and saturation wait for that last step, so overlapping bursts and noise add without
 * clipping. For a chosen signal-to-noise ratio, mean_power feeds noise_sigma_for_snr, which gives
 * the sigma for add_white_noise.
 */
#include "tests/common/acq_signal.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "acquisition/tone_fit.h"
#include "transmit/sound_file.h"

namespace tvtest {

std::vector<double> tone_burst(int64_t n, double rate, double scale, double offset, double gain) {
    std::vector<double> out(static_cast<size_t>(n > 0 ? n : 0), 0.0);
    const int64_t ramp = 64;
    for (int j = 0; j < 12; ++j) {
        const bool weak = j == 3 || j == 5 || j == 6 || j == 8;
        const double amp = (weak ? 600.0 : 3000.0) * gain;
        const double w = 2.0 * M_PI * (scale * tolvane::pm_nom_lt[j] + offset) / rate;
        // The quadratic phase keeps the cosines from peaking together; with equal phases they
        // would reach 8 * 3000 + 4 * 600 = 26400 times gain at sample 0.
        const double ph = M_PI * j * j / 12.0;
        for (int64_t i = 0; i < n; ++i) {
            out[static_cast<size_t>(i)] += amp * std::cos(w * static_cast<double>(i) + ph);
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t edge = std::min(i, n - 1 - i);
        if (edge < ramp) {
            // The half-sample shift makes the ramp symmetric: e is about 0.00015 at edge 0 and 1
            // minus that at edge 63. Bursts under 128 samples never reach full amplitude.
            const double e =
                0.5 * (1.0 - std::cos(M_PI * (static_cast<double>(edge) + 0.5) / ramp));
            out[static_cast<size_t>(i)] *= e;
        }
    }
    return out;
}

void mix_into(std::vector<double>& dst, int64_t at, const std::vector<double>& src) {
    for (size_t i = 0; i < src.size(); ++i) {
        const int64_t p = at + static_cast<int64_t>(i);
        // A negative `at` drops the start of src in the same way.
        if (p >= 0 && p < static_cast<int64_t>(dst.size())) dst[static_cast<size_t>(p)] += src[i];
    }
}

double mean_power(const std::vector<double>& x, int64_t from, int64_t to) {
    double s = 0.0;
    for (int64_t i = from; i < to; ++i) s += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
    return to > from ? s / static_cast<double>(to - from) : 0.0;
}

double noise_sigma_for_snr(double signal_power, double snr_db, double rate) {
    // White noise of variance s^2 spreads over rate/2 Hz; 3000 Hz of it carry s^2 * 3000/(rate/2).
    const double band_power = signal_power / std::pow(10.0, snr_db / 10.0);
    // At 11025 Hz the factor is 5512.5 / 3000 = 1.8375, so power 1 at 0 dB gives sigma 1.36.
    return std::sqrt(band_power * (rate / 2.0) / 3000.0);
}

void add_white_noise(std::vector<double>& x, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (double& v : x) v += g(rng);
}

std::vector<int16_t> quantise(const std::vector<double>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // Halves round upwards, so -2.5 becomes -2. Clamping must precede the cast, which is
        // undefined for values out of range.
        const double v = std::floor(x[i] + 0.5);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

std::vector<double> lead_trail_recording(int64_t total, int64_t lead_at, int64_t trail_at,
                                         double rate, double scale, double offset) {
    std::vector<double> x(static_cast<size_t>(total), 0.0);
    if (lead_at >= 0) mix_into(x, lead_at, tone_burst(kLeaderLen, rate, scale, offset));
    if (trail_at >= 0) mix_into(x, trail_at, tone_burst(kTrailerLen, rate, scale, offset));
    return x;
}

bool write_recording(const std::string& path, const std::vector<int16_t>& s, uint32_t rate) {
    return tolvane::write_wav(path, s, rate);
}

} // namespace tvtest
