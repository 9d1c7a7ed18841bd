// Synthetic recordings for the acquisition tests: the 12-tone leader/trailer burst at a chosen
// frequency scale and offset, silence, and white noise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

inline constexpr int64_t kLeaderLen = 4846;  // samples of a leader burst
inline constexpr int64_t kTrailerLen = 2048; // samples of a trailer burst

// One burst of the 12 leader/trailer tones, n samples long with 64-sample raised-cosine ramps.
// Tone j has amplitude 3000 * gain (600 * gain for tones 3, 5, 6, 8), phase pi*j^2/12 at the
// burst's first sample, and frequency scale * nominal + offset Hz at sample rate `rate`.
std::vector<double> tone_burst(int64_t n, double rate, double scale, double offset,
                               double gain = 1.0);

// Adds src to dst from index `at` on (the part beyond dst's end is dropped).
void mix_into(std::vector<double>& dst, int64_t at, const std::vector<double>& src);

// Mean power of x[from, to).
double mean_power(const std::vector<double>& x, int64_t from, int64_t to);

// Standard deviation of white noise whose power in a 3 kHz band is signal_power / 10^(snr_db/10).
double noise_sigma_for_snr(double signal_power, double snr_db, double rate);

// Adds Gaussian white noise of standard deviation sigma (fixed seed).
void add_white_noise(std::vector<double>& x, double sigma, uint32_t seed);

// Rounds to 16-bit samples, saturating.
std::vector<int16_t> quantise(const std::vector<double>& x);

// A leader at `lead_at`, a trailer at `trail_at`, silence elsewhere, `total` samples. Either
// burst is left out when its position is negative.
std::vector<double> lead_trail_recording(int64_t total, int64_t lead_at, int64_t trail_at,
                                         double rate, double scale, double offset);

// Writes a canonical 16-bit mono WAV. Returns false on failure.
bool write_recording(const std::string& path, const std::vector<int16_t>& s, uint32_t rate);

} // namespace tvtest
