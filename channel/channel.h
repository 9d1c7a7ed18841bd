// Channel simulator: sample-clock error, frequency shift and drift, white noise and gain applied
// to a recording.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane::ch {

struct ChannelParams {
    bool add_noise = false;
    double snr_db = 0.0;    // signal power / noise power in 3 kHz
    double offset_hz = 0.0; // frequency shift at the first sample
    double drift_hz = 0.0;  // change of the shift from the first to the last sample
    double clock = 1.0;     // receiver's sample clock / transmitter's
    double gain_db = 0.0;
    uint64_t seed = 1;
};

struct ChannelReport {
    double signal_power = 0.0; // mean power over the non-silent span of the input
    double noise_sigma = 0.0;  // standard deviation of the added noise
    int64_t clipped = 0;       // output samples clipped to 16 bits
};

// Resamples as if the recording's clock ran `ratio` times the original one: output sample m is
// the band-limited interpolation of x at position m / ratio.
std::vector<double> resample(const std::vector<double>& x, double ratio);

// Shifts every frequency up by offset_hz + drift_hz * n / (N - 1) at sample n (single-sideband:
// the analytic signal times a complex oscillator, real part).
void frequency_shift(std::vector<double>& x, double fs, double offset_hz, double drift_hz);

// Mean power of x from its first to its last non-zero sample (0 when all are zero).
double active_power(const std::vector<int16_t>& x);

// Noise standard deviation for the SNR (dB) of a signal of power ps, noise measured in 3 kHz.
double noise_sigma_for(double ps, double snr_db, double fs);

// Adds white Gaussian noise of standard deviation sigma, the same for the same seed.
void add_white_noise(std::vector<double>& x, double sigma, uint64_t seed);

// The whole channel: clock, shift, noise, gain, rounding to 16 bits with clipping.
std::vector<int16_t> apply_channel(const std::vector<int16_t>& in, double fs,
                                   const ChannelParams& p, ChannelReport& rep);

} // namespace tolvane::ch
