// Windowed 4096-point and 1024-point magnitude spectra of stretches of the recording.
#pragma once

#include <array>
#include <cstdint>

#include "input/recording.h"

namespace tolvane {

inline constexpr int kFftN = 4096;
inline constexpr int kFftNW = 1024;

// The tables of both spectrum lengths for one sample period: quarter-wave sine tables, Hamming
// windows and bin widths. Built once per run and only read afterwards.
struct SpectralTables {
    std::array<float, kFftN / 4 + 1> snqt{};
    std::array<float, kFftNW / 4 + 1> snqtW{};
    std::array<float, kFftN> wind{};
    std::array<float, kFftNW> windW{};
    double f_stepd = 0.0;  // bin width of the 4096-point spectrum, Hz
    double f_stepdW = 0.0; // bin width of the 1024-point spectrum, Hz
    int win_flg = 1;       // 1 = apply the analysis windows
};

// Tables for the sample period t_step (seconds, single precision).
SpectralTables make_spectral_tables(float t_step);

// Fills the Hamming windows of both lengths.
void init_windows(float* wind, float* windW);

// Working buffers of one spectrum: the samples read, the transform's input and its output.
struct SpectrumWork {
    std::array<int16_t, kFftN> datarI{};
    std::array<float, kFftN> inr{};
    std::array<float, kFftN> ini{};
    std::array<float, kFftN> outr{};
    std::array<float, kFftN> outi{};
};

// Reads 4096 samples of the recording from sample `start` (a negative start reads from sample 0),
// windows them when win == 1 and transforms them into w.outr/w.outi. Returns 0, 1 after a short
// read (missing samples are 0), or -1 when the position cannot be reached.
int fine_spectrum(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int start,
                  int win);
// The same for 1024 samples; a start below -22 cannot be positioned and returns -1.
int coarse_spectrum(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int start,
                    int win);
// Magnitudes of n bins; a magnitude of at most 1e-10 becomes 0.001.
void linear_magnitudes(const float* re, const float* im, float* out, int n);

} // namespace tolvane
