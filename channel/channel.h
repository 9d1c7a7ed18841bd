// Channel simulator: sample-clock error, two-path fading, frequency shift and drift, an audio
// band-pass, slow level swing, white noise, mains hum, gain, clicks and dropouts applied to a
// recording.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::ch {

// Two equal-power paths, the second delayed, each with its own Rayleigh fading.
struct FadingProfile {
    double delay_ms = 0.0;  // delay of the second path
    double spread_hz = 0.0; // two-sided Doppler spread: twice the standard deviation
};

// Silence of `ms` milliseconds from `start_s` seconds of the output.
struct Dropout {
    double start_s = 0.0;
    double ms = 0.0;
};

struct ChannelParams {
    bool add_noise = false;
    double snr_db = 0.0;    // signal power / noise power in 3 kHz
    double offset_hz = 0.0; // frequency shift at the first sample
    double drift_hz = 0.0;  // change of the shift from the first to the last sample
    double clock = 1.0;     // receiver's sample clock / transmitter's
    double gain_db = 0.0;
    uint64_t seed = 1;

    std::optional<FadingProfile> fading;
    bool bandpass = false;
    double bandpass_lo_hz = 0.0; // -3 dB edges, 0 < lo < hi < fs / 2
    double bandpass_hi_hz = 0.0;
    bool swing = false;
    double swing_db = 0.0; // level swings by +-swing_db ...
    double swing_hz = 0.0; // ... sinusoidally at this rate
    bool add_hum = false;
    double hum_db = 0.0;     // total hum power relative to the signal power
    double click_rate = 0.0; // clicks per second, 0 for none
    std::vector<Dropout> dropouts;
};

struct ChannelReport {
    double signal_power = 0.0; // mean power over the non-silent span of the input
    double noise_sigma = 0.0;  // standard deviation of the added noise
    int64_t clipped = 0;       // output samples clipped to 16 bits
    int64_t clicks = 0;        // clicks that start inside the output
    int64_t dropped = 0;       // output samples silenced by dropouts
};

// The named fading profiles: good (0.5 ms, 0.1 Hz), moderate (1 ms, 0.5 Hz), poor (2 ms, 1 Hz).
std::optional<FadingProfile> named_fading(const char* name);

// Resamples as if the recording's clock ran `ratio` times the original one: output sample m is
// the band-limited interpolation of x at position m / ratio.
std::vector<double> resample(const std::vector<double>& x, double ratio);

// Quadrature part of the analytic signal of x (a windowed Hilbert transformer): x + j q.
std::vector<double> hilbert_quadrature(const std::vector<double>& x);

// Shifts every frequency up by offset_hz + drift_hz * n / (N - 1) at sample n (single-sideband:
// the analytic signal times a complex oscillator, real part).
void frequency_shift(std::vector<double>& x, double fs, double offset_hz, double drift_hz);

// x delayed by d >= 0 samples (windowed-sinc interpolation for the fraction), same length.
std::vector<double> fractional_delay(const std::vector<double>& x, double d);

// n samples at rate fs of a complex Gaussian fading tap: complex white noise filtered to a
// Gaussian Doppler power spectrum of standard deviation spread_hz / 2, scaled so its mean power
// over the n samples is exactly 1. The same for the same seed.
std::vector<std::complex<double>> fading_tap(int64_t n, double fs, double spread_hz, uint64_t seed);

// The seeds of the two fading taps and of the clicks, derived from the channel's seed (the noise
// uses the seed itself).
uint64_t stream_seed(uint64_t seed, uint64_t stream);
constexpr uint64_t kFadingStream1 = 1, kFadingStream2 = 2, kClickStream = 3;

// Two-path fading of x: Re(g1 z(n) + g2 z(n - delay)) with z the analytic signal of x and g1, g2
// the taps of streams 1 and 2 scaled to mean power 1/2 each. Same length as x.
void apply_fading(std::vector<double>& x, double fs, const FadingProfile& f, uint64_t seed);

// One second-order section, y = (b0 + b1/z + b2/z^2) / (1 + a1/z + a2/z^2) x.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Fourth-order Butterworth band-pass (the second-order Butterworth low-pass prototype moved to
// the band, bilinear transform with prewarped edges) as two sections: -3 dB at lo and hi, 0 dB
// at the centre (the geometric mean of the prewarped edges).
std::array<Biquad, 2> design_bandpass(double fs, double lo_hz, double hi_hz);
void bandpass(std::vector<double>& x, double fs, double lo_hz, double hi_hz);

// Multiplies sample n by 10^(db sin(2 pi hz n / fs) / 20).
void apply_swing(std::vector<double>& x, double fs, double db, double hz);

// Mains hum: 50 Hz and its harmonics up to 250 Hz, amplitude of harmonic k proportional to 1/k,
// all sines starting at phase 0 at the first sample, total mean power `power`.
constexpr double kHumHz = 50.0;
constexpr int kHumHarmonics = 5;
void add_hum(std::vector<double>& x, double fs, double power);

// Clicks: their first samples (Poisson arrivals at `rate` per second from time 0, sample
// floor(t fs)), each round(fs / 1000) samples long (at least 1) and of sign `sign[i]`.
constexpr double kClickLevel = 32767.0;
struct Clicks {
    int64_t length = 1;
    std::vector<int64_t> start;
    std::vector<int> sign;
};
Clicks click_times(int64_t n, double fs, double rate, uint64_t seed);
// Replaces the click samples by +-kClickLevel; returns the number of clicks.
int64_t add_clicks(std::vector<double>& x, double fs, double rate, uint64_t seed);

// Zeroes samples round(start_s fs) .. round(start_s fs) + round(ms fs / 1000) - 1 of every span
// (clipped to x); returns the number of distinct samples zeroed.
int64_t apply_dropouts(std::vector<double>& x, double fs, const std::vector<Dropout>& spans);

// Mean power of x from its first to its last non-zero sample (0 when all are zero).
double active_power(const std::vector<int16_t>& x);

// Noise standard deviation for the SNR (dB) of a signal of power ps, noise measured in 3 kHz.
double noise_sigma_for(double ps, double snr_db, double fs);

// Adds white Gaussian noise of standard deviation sigma, the same for the same seed.
void add_white_noise(std::vector<double>& x, double sigma, uint64_t seed);

// The whole channel, in this order: clock, fading, shift, band-pass, swing, noise, hum, gain,
// clicks, dropouts, rounding to 16 bits with clipping (clicks and dropouts are not clipped).
// The hum's and the noise's levels refer to the input's active power; the band-pass edges must
// lie below fs / 2.
std::vector<int16_t> apply_channel(const std::vector<int16_t>& in, double fs,
                                   const ChannelParams& p, ChannelReport& rep);

} // namespace tolvane::ch
